// The demo product that the demo setup installs as Tarvel.exe. Started with "first" (as the wizard
// starts it after a successful setup) it shows that it was: it prints a line and leaves a note
// next to itself with its arguments and the folder it was started in.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string OwnFolder() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return ".";
    path.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string CurrentFolder() {
    std::string path(4096, '\0');
    if (::getcwd(path.data(), path.size()) == nullptr) return "";
    path.resize(std::strlen(path.c_str()));
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const bool first = argc == 2 && std::strcmp(argv[1], "first") == 0;
    if (!first) {
        std::cout << "Tarvel is running." << std::endl;
        return 0;
    }
    const std::string note = OwnFolder() + "/tarvel-started-first.txt";
    // Written beside and renamed, so that whoever watches for the note reads it whole.
    const std::string part = note + ".part";
    std::ofstream out(part, std::ios::trunc);
    out << "arguments:";
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
    out << "\nfolder: " << CurrentFolder() << "\n";
    out.close();
    if (!out || std::rename(part.c_str(), note.c_str()) != 0) {
        std::cerr << "Tarvel: cannot write " << note << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    std::cout << "Tarvel started for the first time (note: " << note << ")." << std::endl;
    return 0;
}
