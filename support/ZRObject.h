#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

// Root of the classes that appear in log records: a record names its sender by the class name
// the program gives it (never a compiler-mangled name) and by its address.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;
    [[nodiscard]] virtual const char* ClassName() const noexcept { return "TObject"; }
};

// Root of the program's exceptions; the log records the class name and the message.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    [[nodiscard]] virtual const char* ClassName() const noexcept { return "Exception"; }
};

// Declares an exception class with its own name for log records.
#define KRX_DECLARE_EXCEPTION(Name, Base)                                                          \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        using Base::Base;                                                                          \
        [[nodiscard]] const char* ClassName() const noexcept override { return #Name; }            \
    }

// The class name of any caught exception: ours by their declared name, others as "Exception"
// followed by nothing that depends on the compiler.
[[nodiscard]] inline const char* ExceptionClassName(const std::exception& E) noexcept {
    if (const auto* own = dynamic_cast<const Exception*>(&E)) {
        return own->ClassName();
    }
    if (dynamic_cast<const std::bad_alloc*>(&E) != nullptr) {
        return "EOutOfMemory";
    }
    return "Exception";
}
