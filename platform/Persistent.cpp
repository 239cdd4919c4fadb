/*
 * Assign hands the copy to Source's AssignTo. When neither side knows the other, the base AssignTo
 * or AssignError throws EConvertError naming both dynamic classes, demangled through the C++ ABI.
 */
#include "platform/Persistent.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

// __cxa_demangle returns a malloc'd buffer that the unique_ptr frees; when demangling fails, the
// mangled name is used as it is.
std::string Demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::string FormatCannotAssign(const std::string& source, const std::string& dest) {
    return "Cannot assign a " + source + " to a " + dest;
}

}  // namespace

void TPersistent::Assign(const TPersistent* Source) {
    // AssignError never returns, so a null Source throws before it is dereferenced.
    if (Source == nullptr) {
        AssignError(nullptr);
    }
    Source->AssignTo(this);
}

std::string TPersistent::ClassName() const {
    return Demangled(typeid(*this).name());
}

void TPersistent::AssignTo(TPersistent* Dest) const {
    throw EConvertError(
        FormatCannotAssign(ClassName(), Dest != nullptr ? Dest->ClassName() : "nil"));
}

void TPersistent::AssignError(const TPersistent* Source) const {
    throw EConvertError(
        FormatCannotAssign(Source != nullptr ? Source->ClassName() : "nil", ClassName()));
}
