#pragma once

#include <string>

namespace testsupport {

// A fresh, unique temporary folder, removed with everything in it when the object goes.
// Created under $TMPDIR (else /tmp) unless a parent folder is given.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "updater-test");
    TempDir(const std::string& parent, const std::string& prefix);
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute path, without a trailing "/".
    const std::string& Path() const { return mPath; }
    // Path() + "/" + relative.
    std::string File(const std::string& relative) const;

    // Writes (creating parent folders) a file below the folder and answers its full path.
    std::string WriteFile(const std::string& relative, const std::string& content) const;
    // Creates a folder (and its parents) below the folder and answers its full path.
    std::string MakeDir(const std::string& relative) const;

private:
    std::string mPath;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Sets an environment variable for the scope and restores the previous value (or its absence).
class ScopedEnv
{
public:
    ScopedEnv(const std::string& name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    bool mHadValue = false;
    std::string mOldValue;
};

} // namespace testsupport
