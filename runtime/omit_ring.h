// The inline half of dbgprintf and tdbgprintf (included by runtime/diag.h): a message whose
// category is off is not formatted; its arguments are captured with their types and recorded in
// the omit buffer next to the format string, to be formatted only if the buffer is ever printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace diag_detail {

// Never called: gives the compiler a printf-like call to check the format against the arguments.
inline void format_check(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void format_check(const char*, ...) {}

// How an argument is kept. Integers of up to 32 bits take 4 bytes, the others 8; a string is
// copied with its terminating NUL.
enum arg_kind : uint8_t { ARG_I32 = 1, ARG_U32, ARG_I64, ARG_U64, ARG_F64, ARG_STR, ARG_NULL_STR, ARG_PTR };

template <typename>
inline constexpr bool unsupported_argument = false;

// The record layout: u32 size of the whole record, u8 argument count, u8 flags, one kind byte per
// argument, the format pointer, then the arguments (4 or 8 bytes each; a string as its u32 length
// and its bytes with the NUL). Records are packed without alignment and read with memcpy.
inline constexpr size_t RECORD_FIXED = 4 + 1 + 1 + sizeof(const char*);

template <typename T>
inline constexpr bool is_string_arg = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// The kind and size of an argument that is not a string, known from its type.
template <typename T>
constexpr arg_kind fixed_kind() {
    if constexpr (std::is_enum_v<T>) {
        return fixed_kind<std::underlying_type_t<T>>();
    } else if constexpr (std::is_integral_v<T> && (std::is_same_v<T, bool> || std::is_signed_v<T>)) {
        return sizeof(T) <= 4 ? ARG_I32 : ARG_I64;
    } else if constexpr (std::is_integral_v<T>) {
        return sizeof(T) <= 4 ? ARG_U32 : ARG_U64;
    } else if constexpr (std::is_floating_point_v<T>) {
        return ARG_F64;
    } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return ARG_PTR;
    } else {
        static_assert(unsupported_argument<T>, "debug text takes integers, floating point, strings and pointers");
        return ARG_PTR;
    }
}

template <typename T>
inline constexpr size_t fixed_size = (fixed_kind<T>() == ARG_I32 || fixed_kind<T>() == ARG_U32) ? 4 : 8;

// An argument that is not a string, as fixed_kind() keeps it: 4-byte integers by their low 32
// bits (sign-extended again when read), other integers and pointers in 8 bytes, floating point as
// a double.
template <typename T>
unsigned char* put_fixed(unsigned char* at, T v) {
    if constexpr (std::is_enum_v<T>) {
        return put_fixed(at, static_cast<std::underlying_type_t<T>>(v));
    } else {
        constexpr arg_kind kind = fixed_kind<T>();
        if constexpr (kind == ARG_I32 || kind == ARG_U32) {
            const uint32_t w = static_cast<uint32_t>(v);
            __builtin_memcpy(at, &w, 4);
        } else if constexpr (kind == ARG_F64) {
            const double d = static_cast<double>(v);
            __builtin_memcpy(at, &d, 8);
        } else if constexpr (kind == ARG_PTR) {
            const void* p = v;
            __builtin_memcpy(at, &p, 8);
        } else {
            const uint64_t u = static_cast<uint64_t>(v);
            __builtin_memcpy(at, &u, 8);
        }
        return at + fixed_size<T>;
    }
}

// Room for a record of `size` bytes in the current half, under the omit buffer's lock; omit_end
// counts it and releases the lock.
unsigned char* omit_begin(size_t size);
void omit_end(size_t size);

// A string argument's room in a record, its length kept in `len`; the strings of one message share
// `budget` bytes, and a string cut to fit it sets the record's cut flag.
template <typename T>
size_t measure_arg(T v, size_t& budget, uint8_t& flags, uint32_t& len) {
    if constexpr (is_string_arg<T>) {
        len = 0;
        if (!v) return 0;
        size_t n = strnlen(v, budget + 1);
        if (n > budget) {
            n = budget;
            flags |= 1;
        }
        budget -= n;
        len = static_cast<uint32_t>(n);
        return 4 + n + 1;
    } else {
        len = 0;
        return fixed_size<T>;
    }
}

template <typename T>
uint8_t kind_of_arg(T v) {
    if constexpr (is_string_arg<T>) {
        return v ? ARG_STR : ARG_NULL_STR;
    } else {
        return fixed_kind<T>();
    }
}

template <typename T>
unsigned char* put_arg(unsigned char* at, T v, uint32_t len) {
    if constexpr (is_string_arg<T>) {
        if (!v) return at;
        __builtin_memcpy(at, &len, 4);
        __builtin_memcpy(at + 4, v, len);
        at[4 + len] = '\0';
        return at + 4 + len + 1;
    } else {
        return put_fixed(at, v);
    }
}

template <size_t... I, typename... A>
void omit_with_strings(std::index_sequence<I...>, const char* fmt, A... args) {
    constexpr size_t count = sizeof...(A);
    uint32_t lens[count];
    size_t budget = OMIT_TEXT_MAX;
    uint8_t flags = 0;
    size_t size = RECORD_FIXED + count;
    // The comma fold measures left to right: the first strings keep their text when the budget runs out.
    ((size += measure_arg(args, budget, flags, lens[I])), ...);
    unsigned char* at = omit_begin(size);
    const uint32_t size32 = static_cast<uint32_t>(size);
    __builtin_memcpy(at, &size32, 4);
    at[4] = static_cast<uint8_t>(count);
    at[5] = flags;
    at += 6;
    ((*at++ = kind_of_arg(args)), ...);
    __builtin_memcpy(at, &fmt, sizeof fmt);
    at += sizeof fmt;
    ((at = put_arg(at, args, lens[I])), ...);
    omit_end(size);
}

// Whether a message of `level` is printed now: its category is on and this is the host's thread.
bool print_now(int level);
void print_formatted(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

template <typename... A>
void omit_message(int /*level*/, const char* fmt, A... args) {
    static_assert(sizeof...(A) <= 32, "too many arguments for one debug message");
    if constexpr ((is_string_arg<A> || ...)) {
        omit_with_strings(std::index_sequence_for<A...>{}, fmt, args...);
    } else {
        // Without strings the record's size and kinds are known at compile time.
        constexpr size_t count = sizeof...(A);
        constexpr size_t size = RECORD_FIXED + count + (fixed_size<A> + ... + 0);
        constexpr uint8_t kinds[count + 1] = {fixed_kind<A>()..., 0};
        unsigned char* at = omit_begin(size);
        const uint32_t size32 = size;
        __builtin_memcpy(at, &size32, 4);
        at[4] = static_cast<uint8_t>(count);
        at[5] = 0;
        at += 6;
        if constexpr (count > 0) __builtin_memcpy(at, kinds, count);
        at += count;
        __builtin_memcpy(at, &fmt, sizeof fmt);
        at += sizeof fmt;
        ((at = put_fixed(at, args)), ...);
        omit_end(size);
    }
}

template <typename... A>
void dbg_message(int level, const char* fmt, A... args) {
    if ((level & g_debug_level) && print_now(level)) {
        // The format was checked against the arguments where the message was written (the
        // dbgprintf macros); here it is a parameter, which clang warns of when there are none.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#endif
        print_formatted(level, fmt, args...);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
        return;
    }
    omit_message(level, fmt, args...);
}

}  // namespace diag_detail
