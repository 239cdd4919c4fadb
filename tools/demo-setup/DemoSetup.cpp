// The demo setup that the wizard downloads and hands off to. It takes the switches the wizard
// passes ("/SILENT", "/DIR=", "/GROUP=", "/TASKS="), writes them one per line to
// setup-arguments.txt in the destination folder (so that tests can see exactly what arrived),
// installs the product there as Tarvel.exe, and exits 0.
//
// TARVEL_DEMO_SETUP_EXIT=N makes it end with exit code N after recording its arguments, without
// installing anything (N = 0 installs as usual): the tests use it to play a failing setup.
//
// Exit codes: 0 installed; 2 bad arguments; 3 the destination could not be written; N as above.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// The product's bytes, carried inside this program.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global tarvel_demo_product_begin\n"
    "tarvel_demo_product_begin:\n"
    ".incbin \"" TARVEL_DEMO_PRODUCT_FILE
    "\"\n"
    ".global tarvel_demo_product_end\n"
    "tarvel_demo_product_end:\n"
    ".previous\n");
extern "C" const char tarvel_demo_product_begin[];
extern "C" const char tarvel_demo_product_end[];

namespace {

namespace fs = std::filesystem;

struct Switches {
    bool Silent = false;
    std::string Dir;
    std::string Group;
    std::string Tasks;
};

// The value of "/NAME=value" when the argument has that prefix (in any case, as installers take
// their switches).
bool SwitchValue(const std::string& argument, const char* prefix, std::string& value) {
    const std::size_t length = std::strlen(prefix);
    if (argument.size() < length || ::strncasecmp(argument.c_str(), prefix, length) != 0)
        return false;
    value = argument.substr(length);
    return true;
}

bool WriteArguments(const fs::path& file, const std::vector<std::string>& arguments) {
    std::ofstream out(file, std::ios::trunc);
    for (const std::string& argument : arguments) {
        // One argument per line: a line break inside one is written as "\n".
        for (char c : argument) {
            if (c == '\n')
                out << "\\n";
            else
                out << c;
        }
        out << '\n';
    }
    out.close();
    return static_cast<bool>(out);
}

// Writes the product through a file beside it, so that an older Tarvel.exe (even a running one)
// is replaced in one step.
bool InstallProduct(const fs::path& target) {
    const fs::path part = target.parent_path() / (target.filename().string() + ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(tarvel_demo_product_begin, tarvel_demo_product_end - tarvel_demo_product_begin);
        out.close();
        if (!out) return false;
    }
    std::error_code error;
    fs::permissions(part,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
    if (!error) fs::rename(part, target, error);
    if (error) fs::remove(part, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Switches switches;
    std::vector<std::string> unknown;
    for (const std::string& argument : arguments) {
        if (::strcasecmp(argument.c_str(), "/SILENT") == 0)
            switches.Silent = true;
        else if (!SwitchValue(argument, "/DIR=", switches.Dir) &&
                 !SwitchValue(argument, "/GROUP=", switches.Group) &&
                 !SwitchValue(argument, "/TASKS=", switches.Tasks))
            unknown.push_back(argument);
    }
    if (switches.Dir.empty()) {
        std::cerr << "Tarvel setup: no destination folder given (/DIR=folder)." << std::endl;
        return 2;
    }

    const fs::path dir = switches.Dir;
    std::error_code error;
    fs::create_directories(dir, error);
    if (error || !WriteArguments(dir / "setup-arguments.txt", arguments)) {
        std::cerr << "Tarvel setup: cannot write to " << dir.string() << "." << std::endl;
        return 3;
    }
    if (!unknown.empty()) {
        std::cerr << "Tarvel setup: unknown argument " << unknown.front() << "." << std::endl;
        return 2;
    }
    if (const char* forced = std::getenv("TARVEL_DEMO_SETUP_EXIT"); forced && *forced) {
        char* end = nullptr;
        const long code = std::strtol(forced, &end, 10);
        if (*end != '\0' || code < 0 || code > 255) {
            std::cerr << "Tarvel setup: TARVEL_DEMO_SETUP_EXIT must be 0 to 255." << std::endl;
            return 2;
        }
        if (code != 0) return static_cast<int>(code);
    }

    if (!switches.Silent)
        std::cout << "Installing Tarvel into " << dir.string() << "..." << std::endl;
    if (!InstallProduct(dir / "Tarvel.exe")) {
        std::cerr << "Tarvel setup: cannot install into " << dir.string() << "." << std::endl;
        return 3;
    }
    // The Start Menu folder and the icons are the desktop's business; the demo only reports them.
    if (!switches.Silent)
        std::cout << "Installed. Start Menu folder \"" << switches.Group << "\", tasks \""
                  << switches.Tasks << "\" (recorded only)." << std::endl;
    return 0;
}
