// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#ifdef _WIN32
#include <process.h>
#endif
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TestFolder {
  public:
    TestFolder() {
#ifdef _WIN32
        // No mkdtemp on Windows: a name of this process that is not taken yet.
        static int counter = 0;
        std::error_code error;
        do {
            FPath = (std::filesystem::temp_directory_path() /
                     ("tarvel-platform-" + std::to_string(::_getpid()) + "-" +
                      std::to_string(++counter)))
                        .string();
        } while (!std::filesystem::create_directory(FPath, error) && counter < 1000);
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvel-platform-XXXXXX").string();
        FPath = ::mkdtemp(pattern.data());
#endif
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& Path() const {
        return FPath;
    }
    std::string operator/(const std::string& name) const {
        return FPath + "/" + name;
    }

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
        Set(name, value);
    }
    ~ScopedEnv() { Set(FName.c_str(), FHad ? FOld.c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    static void Set(const char* name, const char* value) {
#ifdef _WIN32
        // An empty value removes the variable.
        ::_putenv_s(name, value != nullptr ? value : "");
#else
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
#endif
    }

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
