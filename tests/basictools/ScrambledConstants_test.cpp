#include "basictools/Scramble.h"
#include "basictools/ScrambledConstants.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The plain settings come from the build (config/constants.cmake) as PLAIN_<accessor> definitions.

namespace {

namespace S = Velmora::Scrambled;

struct Constant
{
    const char* name;
    std::function<std::string()> accessor;
    std::string plain;
};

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
    EXPECT_EQ(std::string(S::ScrambleKey()).size(), kScrambleKeyLength);
}

TEST(ScrambledConstants, StoredFormRoundTripsToThePlainSetting)
{
    for (const Constant& constant : AllConstants())
    {
        std::string stored;
        ASSERT_TRUE(S::GetStoredConstant(constant.name, stored)) << constant.name;
        ASSERT_EQ(stored.size(), constant.plain.size()) << constant.name;
        if (!constant.plain.empty())
        {
            EXPECT_NE(stored, constant.plain) << constant.name << " is stored in plain form";
        }
        EXPECT_EQ(UnscrambleText(S::ScrambleKey(), stored.data(), stored.size()), constant.plain) << constant.name;
        EXPECT_EQ(constant.accessor(), constant.plain) << constant.name;
    }
    std::string unused;
    EXPECT_FALSE(S::GetStoredConstant("NoSuchConstant", unused));
}

TEST(ScrambledConstants, CertificateAuthorityListIsTheConfiguredPem)
{
    const std::string pemFile = testsupport::ReadWholeFile(PLAIN_CaListFile);
    ASSERT_FALSE(pemFile.empty());
    std::vector<std::string> expected;
    std::istringstream in(pemFile);
    for (std::string line; std::getline(in, line);)
        expected.push_back(line);

    EXPECT_EQ(S::CertificateAuthorityLines(), expected);
    EXPECT_EQ(S::CertificateAuthorityPem(), pemFile);
    const std::vector<std::string> stored = S::GetStoredCertificateAuthorityLines();
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
    {
        EXPECT_NE(stored[i], expected[i]) << "line " << i << " is stored in plain form";
        EXPECT_EQ(UnscrambleText(S::ScrambleKey(), stored[i].data(), stored[i].size()), expected[i]);
    }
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

} // namespace
