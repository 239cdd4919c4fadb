// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TestFolder {
  public:
    TestFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvel-platform-XXXXXX").string();
        FPath = ::mkdtemp(pattern.data());
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }

  private:
    std::string FPath;
};

// Sets an environment variable (or unsets it, for a null value) for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : FName(name) {
        const char* old = std::getenv(name);
        FHad = old != nullptr;
        if (FHad) FOld = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (FHad)
            ::setenv(FName.c_str(), FOld.c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string FName;
    std::string FOld;
    bool FHad = false;
};

namespace platformtest {

// Whole file as bytes; "" when it cannot be read (a test then fails on the content).
inline std::string ReadFile(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
}

inline void WriteFile(const std::string& Name, const std::string& Text) {
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out << Text;
}

}  // namespace platformtest
