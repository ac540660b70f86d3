/*
 * Checks that the scrambled constants built into the program decode back to the plain configured
 * settings and that none is stored in readable form. Each accessor, each stored byte string
 * decoded with ScrambleKey, and the certificate authority list are compared with the PLAIN_
 * literals from PlainConstants.h. The tricky namespace holds generator output for values with
 * backslashes, quotes and line breaks, to show the generator escapes them correctly. RunProgram
 * starts the generator or cmake without a shell and captures standard error in a temporary file.
 * This lets the tests check both the exit status and the refusal message for inputs the program
 * cannot use.
 */
#include "basictools/Scramble.h"
#include "basictools/ScrambledConstants.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The plain settings of the build (config/constants.cmake), as PLAIN_<accessor> literals.
#include "PlainConstants.h"

// Passed to posix_spawn so each spawned program inherits the test's environment.
extern char** environ;

// The generator's output for values with backslashes, double quotes and line feeds (made by the build).
namespace tricky {
#include "TrickyScrambledData.inc"
} // namespace tricky

namespace {

namespace S = Velmora::Scrambled;

// One row per scrambled constant: the name GetStoredConstant looks up, a callable that returns the
// decoded value, and the expected plain text.
struct Constant
{
    const char* name;
    std::function<std::string()> accessor;
    std::string plain;
};

// StoredFormRoundTripsToThePlainSetting covers only the constants listed here; a constant left out
// of this list is not checked.
std::vector<Constant> AllConstants()
{
    return {
        {"DefaultServerAddress", [] { return S::DefaultServerAddress(); }, PLAIN_DefaultServerAddress},
        {"AffinityHeaderName", S::AffinityHeaderName, PLAIN_AffinityHeaderName},
        {"TlsSetupStartLabel", S::TlsSetupStartLabel, PLAIN_TlsSetupStartLabel},
        {"TlsWriteCaFileLabel", S::TlsWriteCaFileLabel, PLAIN_TlsWriteCaFileLabel},
        {"TlsCaFileOpenError", S::TlsCaFileOpenError, PLAIN_TlsCaFileOpenError},
        {"TlsWriteCaFileErrorLabel", S::TlsWriteCaFileErrorLabel, PLAIN_TlsWriteCaFileErrorLabel},
        {"TlsWriteCaFileUnknownLabel", S::TlsWriteCaFileUnknownLabel, PLAIN_TlsWriteCaFileUnknownLabel},
        {"TlsContextErrorLabel", S::TlsContextErrorLabel, PLAIN_TlsContextErrorLabel},
        {"TlsSetupDoneLabel", S::TlsSetupDoneLabel, PLAIN_TlsSetupDoneLabel},
        {"CertificateHandlerCategory", S::CertificateHandlerCategory, PLAIN_CertificateHandlerCategory},
        {"CertificateVerificationErrorLabel", S::CertificateVerificationErrorLabel,
         PLAIN_CertificateVerificationErrorLabel},
        {"CertificateErrorNumberLabel", S::CertificateErrorNumberLabel, PLAIN_CertificateErrorNumberLabel},
        {"CertificateErrorDepthLabel", S::CertificateErrorDepthLabel, PLAIN_CertificateErrorDepthLabel},
        {"CertificateIssuerLabel", S::CertificateIssuerLabel, PLAIN_CertificateIssuerLabel},
        {"CertificateSubjectLabel", S::CertificateSubjectLabel, PLAIN_CertificateSubjectLabel},
        {"CertificateCommonNameLabel", S::CertificateCommonNameLabel, PLAIN_CertificateCommonNameLabel},
        {"CertificateValidFromLabel", S::CertificateValidFromLabel, PLAIN_CertificateValidFromLabel},
        {"CertificateExpiresLabel", S::CertificateExpiresLabel, PLAIN_CertificateExpiresLabel},
        {"CertificateCurrentTimeLabel", S::CertificateCurrentTimeLabel, PLAIN_CertificateCurrentTimeLabel},
    };
}

TEST(ScrambledConstants, KeyIsTheSetting)
{
    EXPECT_STREQ(S::ScrambleKey(), PLAIN_ScrambleKey);
    // The std::string conversion stops at the first null, so this also shows the key has no
    // embedded null before its expected length.
    EXPECT_EQ(std::string(S::ScrambleKey()).size(), kScrambleKeyLength);
}

TEST(ScrambledConstants, StoredFormRoundTripsToThePlainSetting)
{
    for (const Constant& constant : AllConstants())
    {
        std::string stored;
        // ASSERT ends the loop at the first name with no stored form, so the later checks never
        // run on an unfilled string.
        ASSERT_TRUE(S::GetStoredConstant(constant.name, stored)) << constant.name;
        ASSERT_EQ(stored.size(), constant.plain.size()) << constant.name;
        // An empty value is stored as zero bytes, which equals its plain form, so the not-plain
        // check applies only to non-empty values.
        if (!constant.plain.empty())
        {
            EXPECT_NE(stored, constant.plain) << constant.name << " is stored in plain form";
        }
        // Decoding the stored bytes directly with the key, apart from the accessor, checks the
        // stored form and the accessor path separately.
        EXPECT_EQ(UnscrambleText(S::ScrambleKey(), stored.data(), stored.size()), constant.plain) << constant.name;
        EXPECT_EQ(constant.accessor(), constant.plain) << constant.name;
    }
    std::string unused;
    // An unknown name must answer false rather than some default value.
    EXPECT_FALSE(S::GetStoredConstant("NoSuchConstant", unused));
}

TEST(ScrambledConstants, CertificateAuthorityListIsTheConfiguredPem)
{
    // The expected lines come from std::getline, which drops each line feed and yields no empty
    // last line after a final newline.
    const std::string pemFile = testsupport::ReadWholeFile(PLAIN_CaListFile);
    ASSERT_FALSE(pemFile.empty());
    std::vector<std::string> expected;
    std::istringstream in(pemFile);
    for (std::string line; std::getline(in, line);)
        expected.push_back(line);

    EXPECT_EQ(S::CertificateAuthorityLines(), expected);
    // CertificateAuthorityLines gives lines without terminators, while CertificateAuthorityPem
    // must equal the whole file byte for byte, final newline included.
    EXPECT_EQ(S::CertificateAuthorityPem(), pemFile);
    const std::vector<std::string> stored = S::GetStoredCertificateAuthorityLines();
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
    {
        EXPECT_NE(stored[i], expected[i]) << "line " << i << " is stored in plain form";
        EXPECT_EQ(UnscrambleText(S::ScrambleKey(), stored[i].data(), stored[i].size()), expected[i]);
    }
    // rfind with position 0 is a prefix test: the text must start with the begin marker followed
    // by a line feed.
    EXPECT_EQ(S::CertificateAuthorityPem().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST(ScrambledConstants, StockValuesHaveTheirLengths)
{
    // Holds for the stock settings; a -D override may choose other lengths.
    if (std::string(PLAIN_DefaultServerAddress) != "https://resources.velmora.com")
        GTEST_SKIP() << "server address overridden at configure time";
    EXPECT_EQ(S::DefaultServerAddress().size(), 29u);
    EXPECT_EQ(S::AffinityHeaderName().size(), 12u);
    EXPECT_EQ(S::TlsSetupStartLabel().size(), 31u);
    EXPECT_EQ(S::TlsWriteCaFileUnknownLabel().size(), 33u);
    EXPECT_EQ(S::TlsContextErrorLabel().size(), 32u);
}

// Runs a program (no shell) and answers its exit status (-1 when it did not exit), with what it
// wrote to standard error.
int RunProgram(const std::vector<std::string>& arguments, std::string& outErrors)
{
    // Standard error goes to a file in a temporary directory. The directory and file last only for
    // this call, so the file is read before returning.
    testsupport::TempDir dir("scramble-run");
    const std::string errorFile = dir.File("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is opened with truncation and mode 0600; descriptor 1 goes to /dev/null, so the
    // child's output does not mix with the test log.
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The argv entries point into arguments, which outlive the spawn; the trailing null ends the
    // list as posix_spawn requires.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error
    // number rather than setting errno, which is why spawned is passed to strerror.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        outErrors = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status is that of the finished child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    outErrors = testsupport::ReadWholeFile(errorFile);
    // A child ended by a signal yields -1, which no expected status in these tests equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The key holds a backslash and a double quote and must still be the required length. Because
// sizeof counts the terminator, the generated array holds exactly the key plus one null, so
// escaping added and lost nothing.
TEST(ScrambleGenerator, BackslashesAndQuotesSurviveInKeyAndValues)
{
    const std::string key = "Dec\\15 2026\"3:25:00";
    ASSERT_EQ(key.size(), kScrambleKeyLength);
    EXPECT_EQ(sizeof(tricky::kScrambleKeyText), kScrambleKeyLength + 1);
    EXPECT_EQ(std::string(tricky::kScrambleKeyText), key);

    // Values mix backslash sequences that look like C escapes, a comment opener, a trigraph, line
    // breaks and an empty value. The trigraph is written ?\?/ so this source itself holds none.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Backslashes", "C:\\temp\\x41\\0 \\\""},
        {"Quotes", "say \"hi\"; /* not a comment */ ?\?/"},
        {"Lines", "one\ntwo\r\n\tthree"},
        {"Empty", ""},
    };
    // The generated array must list the constants in the order given, with Empty present at length
    // 0.
    ASSERT_EQ(std::size(tricky::kStoredConstants), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const tricky::StoredConstant& stored = tricky::kStoredConstants[i];
        EXPECT_EQ(stored.name, expected[i].first);
        ASSERT_EQ(stored.length, expected[i].second.size()) << stored.name;
        EXPECT_EQ(UnscrambleText(tricky::kScrambleKeyText, stored.bytes, stored.length), expected[i].second)
            << stored.name;
    }
    // The certificate lines also carry quotes and backslashes, and each is decoded separately.
    const std::vector<std::string> caLines = {"-----BEGIN \"X\"-----", "\\\\", "-----END-----"};
    ASSERT_EQ(tricky::kStoredCaLineCount, caLines.size());
    for (std::size_t i = 0; i < caLines.size(); ++i)
        EXPECT_EQ(
            UnscrambleText(tricky::kScrambleKeyText, tricky::kStoredCaLines[i].bytes, tricky::kStoredCaLines[i].length),
            caLines[i]);
}

TEST(ScrambleGenerator, RefusesWhatTheProgramCannotUse)
{
    testsupport::TempDir dir("scramble-generator");
    const std::string goodKey = dir.WriteFile("good.key", "Dec\\15 2026\"3:25:00");
    const std::string ca = dir.WriteFile("ca.pem", "line one\nline two\n");
    const std::string value = dir.WriteFile("value.txt", "plain value");
    const std::string output = dir.File("out.inc");
    struct Case
    {
        const char* what;
        std::string key;
        std::vector<std::string> constants;
        int status;
        const char* message;
    };
    // Each case gives the key file, the Name=file arguments, the expected exit status and a
    // fragment of the message. Keys must be exactly 19 printable ASCII bytes, so a trailing line
    // feed makes 20. Names must be identifiers, and values must be under 256 characters. A
    // malformed argument gives status 2 rather than 1.
    const std::vector<Case> cases = {
        {"18 characters", dir.WriteFile("k18", "Dec 15 202603:25:0"), {}, 1, "19 printable ASCII characters"},
        {"20 characters", dir.WriteFile("k20", "Dec 15 202603:25:000"), {}, 1, "holds 20 bytes"},
        {"a line feed after the key", dir.WriteFile("kfeed", "Dec 15 202603:25:00\n"), {}, 1, "holds 20 bytes"},
        {"a tab", dir.WriteFile("ktab", "Dec\t15 202603:25:00"), {}, 1, "printable ASCII"},
        {"a multi-byte character",
         dir.WriteFile("kutf", "D\xc3\xa9"
                               "c 15 202603:25:0"),
         {},
         1,
         "printable ASCII"},
        {"an empty key", dir.WriteFile("kempty", ""), {}, 1, "holds 0 bytes"},
        {"a missing key file", dir.File("no-such.key"), {}, 1, "cannot read"},
        {"a name with a quote", goodKey, {"Bad\"Name=" + value}, 1, "not an identifier"},
        {"a name with a dash", goodKey, {"bad-name=" + value}, 1, "not an identifier"},
        {"a name that starts with a digit", goodKey, {"1st=" + value}, 1, "not an identifier"},
        {"an empty name", goodKey, {"=" + value}, 1, "not an identifier"},
        {"a constant of 256 characters",
         goodKey,
         {"Long=" + dir.WriteFile("long", std::string(256, 'x'))},
         1,
         "below 256"},
        {"a missing value file", goodKey, {"Missing=" + dir.File("none.txt")}, 1, "cannot read"},
        {"an argument without =", goodKey, {"NoEquals"}, 2, "bad argument"},
    };
    for (const Case& c : cases)
    {
        ::unlink(output.c_str());
        // Argument order: the output file, the key file, the CA file, then any Name=valuefile
        // pairs.
        std::vector<std::string> arguments = {SCRAMBLE_GENERATOR, output, c.key, ca};
        arguments.insert(arguments.end(), c.constants.begin(), c.constants.end());
        std::string errors;
        EXPECT_EQ(RunProgram(arguments, errors), c.status) << c.what << ": " << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.what << ": " << errors;
        // A refusal must leave no output file at all, partial or whole.
        EXPECT_NE(::access(output.c_str(), F_OK), 0) << c.what << ": an output was written";
    }

    std::string errors;
    // Without the CA file argument the generator answers with usage and status 2.
    EXPECT_EQ(RunProgram({SCRAMBLE_GENERATOR, output, goodKey}, errors), 2) << errors;
    EXPECT_NE(errors.find("usage"), std::string::npos) << errors;
    // The same files with sound names are accepted (the long constant one character shorter).
    const std::string longest = dir.WriteFile("longest", std::string(255, 'x'));
    // 255 characters is the longest accepted value, and a name may hold digits and underscores
    // after its first character. The output declares each constant as kStored_ followed by its
    // name.
    EXPECT_EQ(RunProgram({SCRAMBLE_GENERATOR, output, goodKey, ca, "Value_1=" + value, "Longest=" + longest}, errors),
              0)
        << errors;
    EXPECT_NE(testsupport::ReadWholeFile(output).find("kStored_Longest"), std::string::npos);
}

// Runs cmake in script mode with the key given as a definition. A semicolon, a backslash and a
// quote are accepted, while wrong lengths, an empty key, a tab and multi-byte text are refused.
// Every refusal message must name UPDATER_SCRAMBLE_KEY.
TEST(ScrambleKeyCheck, ConfigureRefusesAKeyThatIsNotNineteenPrintableCharacters)
{
    const struct
    {
        std::string key;
        bool accepted;
    } cases[] = {
        {"Dec 15 202603:25:00", true},
        {"Dec\\15 2026\"3:25:00", true},
        {"Dec;15 202603:25:00", true},
        {"Dec 15 202603:25:0", false},
        {"Dec 15 202603:25:000", false},
        {"", false},
        {"Dec\t15 202603:25:00", false},
        {"D\xc3\xa9"
         "c 15 202603:25:0",
         false},
    };
    for (const auto& c : cases)
    {
        std::string errors;
        const int status =
            RunProgram({CMAKE_PROGRAM, "-DUPDATER_SCRAMBLE_KEY=" + c.key, "-P", SCRAMBLE_KEY_CHECK}, errors);
        if (c.accepted)
        {
            EXPECT_EQ(status, 0) << "[" << c.key << "] " << errors;
        }
        else
        {
            EXPECT_NE(status, 0) << "[" << c.key << "]";
            EXPECT_NE(errors.find("UPDATER_SCRAMBLE_KEY"), std::string::npos) << "[" << c.key << "] " << errors;
        }
    }
}

} // namespace
