// The host boundary as the engines see it: calls into the host scripting layer by subroutine
// name, with plain C++ values in and out. Nothing here knows about Perl; the libperl binding
// (perl_host.cpp) and the recording fake used by unit tests (fake_host.h) implement it.
//
// Every call either returns the host's results or throws host::host_died when the host
// subroutine died (the host's own error object is kept by the implementation and re-raised at
// the exported-function boundary once all C++ frames have unwound).
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace host {

// A host-side object the engine keeps (a database or storage connection). Released exactly once,
// when the last reference goes.
class host_object {
public:
    virtual ~host_object() = default;
};
using object_ref = std::shared_ptr<host_object>;

struct undef_t {};

// One argument pushed to a host subroutine.
struct arg;
// An array reference argument (a distinct type, so that a list of arguments is never mistaken
// for one array).
struct arg_array {
    std::vector<arg> items;
    arg_array() = default;
    arg_array(std::initializer_list<arg> l);
    explicit arg_array(std::vector<arg> v);
};

struct arg {
    using array = arg_array;
    std::variant<undef_t, int64_t, uint64_t, std::string, array, object_ref> v;

    arg() : v(undef_t{}) {}
    arg(int i) : v(int64_t{i}) {}
    arg(long i) : v(int64_t{i}) {}
    arg(long long i) : v(int64_t{i}) {}
    arg(unsigned u) : v(uint64_t{u}) {}
    arg(unsigned long u) : v(uint64_t{u}) {}
    arg(unsigned long long u) : v(uint64_t{u}) {}
    arg(const char* s) : v(std::string(s ? s : "")) {}
    arg(std::string_view s) : v(std::string(s)) {}
    arg(std::string s) : v(std::move(s)) {}
    arg(array a) : v(std::move(a)) {}
    arg(object_ref o) : v(std::move(o)) {}
};
using args = std::vector<arg>;
inline arg_array::arg_array(std::initializer_list<arg> l) : items(l) {}
inline arg_array::arg_array(std::vector<arg> v) : items(std::move(v)) {}

// One result returned by a host subroutine, copied out of the host's values.
struct value {
    bool defined = false;
    bool numeric = false;  // the host value looks like a number
    int64_t iv = 0;        // its integer value when numeric
    std::string text;      // its text (bytes), also for numbers
    object_ref object;     // set when the host returned a reference

    // Integer reading of the value: a number as is, a text by its leading decimal digits
    // (optional sign), anything else 0.
    int64_t as_int() const;
};
using values = std::vector<value>;

// Thrown when a host subroutine died. The host implementation keeps the error itself.
class host_died : public std::exception {
public:
    explicit host_died(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
private:
    std::string text_;
};

enum class context { void_ctx, scalar_ctx, list_ctx };

class host_interface {
public:
    virtual ~host_interface() = default;

    // Calls `sub` (unqualified names resolve in package main) and returns what it returned:
    // nothing in void context, exactly one value in scalar context, all values in list context.
    virtual values call(std::string_view sub, context ctx, const args& a) = 0;

    // False on threads the engine created itself: those must never call the host.
    virtual bool on_host_thread() const = 0;
};

// The host of this library (one per engine library). Never null: until a host is installed,
// calls go to a host that drops void calls and answers undef.
host_interface& current();
void install(host_interface* h);

// Convenience calls. `call_list` checks the result count; a wrong count is the fatal report
// `errorno` "Invalid Perl return structure" with the expression "count==N".
void call_void(std::string_view sub, const args& a = {});
value call_scalar(std::string_view sub, const args& a = {});
values call_list(std::string_view sub, size_t expected_count, int errorno, const args& a = {});

}  // namespace host
