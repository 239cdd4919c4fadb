// The base of value objects that copy themselves from another object with Assign, and the
// conversion error raised when the two objects do not know each other.
#pragma once

#include <string>

#include "platform/Exception.h"

// Raised when a value cannot be converted or an object cannot be assigned to another.
class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

class TPersistent {
  public:
    virtual ~TPersistent() = default;

    // Copies Source into this object. The base asks Source to copy itself here (AssignTo); a
    // class that knows how to copy from Source overrides Assign and hands any other source to
    // the base.
    virtual void Assign(const TPersistent* Source);

    // The class name of the object's dynamic type, as written in code (no namespace prefix
    // for the global classes this system defines).
    std::string ClassName() const;

  protected:
    // Copies this object into Dest. The base knows no destination and raises the conversion
    // error "Cannot assign a <this class> to a <Dest's class>".
    virtual void AssignTo(TPersistent* Dest) const;

    // Raises "Cannot assign a <Source's class, or nil> to a <this class>".
    [[noreturn]] void AssignError(const TPersistent* Source) const;
};
