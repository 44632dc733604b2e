// Exported functions as XSUBs, generated from the engine function's C++ signature:
//   integers      <- IV/UV              opaque handles (void*) <-> UV
//   const char*   <- string (bytes)     decimal SCN texts are plain strings
//   T* (T integer, not char) and const char** are out-parameters: the XSUB returns the out
//   values as a list, in parameter order, instead of the function's result (a null text: undef).
//   std::span<const std::optional<std::string_view>> <- an array reference: one row of values,
//   each a string's bytes or, for undef or an element never set, nothing. The views point into
//   the host's own strings, alive for the call.
// Arguments are converted before the engine runs (only trivially destructible values are live
// then, so a croak during conversion is safe). The engine runs inside try/catch; any failure
// is turned into an error SV, and the XSUB croaks only after the catch block has ended and every
// C++ frame has unwound. No C++ exception ever leaves an XSUB.
//
// Include after perl_api.h.
#pragma once

#include <cstdint>
#include <array>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/host.h"
#include "host/perl_host.h"
#include "runtime/diag.h"

namespace xs {

template <typename T>
inline constexpr bool is_out_param =
    (std::is_pointer_v<T> && std::is_arithmetic_v<std::remove_pointer_t<T>> &&
     !std::is_const_v<std::remove_pointer_t<T>> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) ||
    std::is_same_v<T, const char**>;

// A row of values from an array reference.
using row_span = std::span<const std::optional<std::string_view>>;

// Where a row lives while the engine runs: a fixed array, so that nothing needs destroying if
// a later argument's conversion croaks. Rows of dictionary queries have at most a few dozen
// columns.
struct row_storage {
    static constexpr size_t capacity = 64;
    std::array<std::optional<std::string_view>, capacity> values;
    size_t size;
    operator row_span() const { return row_span(values.data(), size); }
};
static_assert(std::is_trivially_destructible_v<row_storage>);

template <typename T>
using storage_t = std::conditional_t<is_out_param<T>, std::remove_pointer_t<T>,
                                     std::conditional_t<std::is_same_v<T, row_span>, row_storage, T>>;

template <typename F>
struct fn_traits;
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    using storage = std::tuple<storage_t<A>...>;
    using params = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
    static constexpr size_t outs = (0 + ... + (is_out_param<A> ? 1 : 0));
    static constexpr size_t ins = arity - outs;
};

template <typename T>
T from_sv(pTHX_ SV* sv) {
    if constexpr (std::is_same_v<T, row_storage>) {
        SvGETMAGIC(sv);
        if (!SvROK(sv) || SvTYPE(SvRV(sv)) != SVt_PVAV) Perl_croak(aTHX_ "a row must be an array reference");
        AV* av = reinterpret_cast<AV*>(SvRV(sv));
        const SSize_t n = av_count(av);
        if (n > static_cast<SSize_t>(row_storage::capacity)) {
            Perl_croak(aTHX_ "a row of %ld values is longer than the %d a row may have", static_cast<long>(n),
                       static_cast<int>(row_storage::capacity));
        }
        row_storage row{};
        row.size = static_cast<size_t>(n);
        for (SSize_t i = 0; i < n; ++i) {
            SV** element = av_fetch(av, i, 0);
            if (!element) continue;
            SvGETMAGIC(*element);
            if (!SvOK(*element)) continue;
            STRLEN len = 0;
            const char* p = SvPV_nomg(*element, len);
            row.values[static_cast<size_t>(i)] = std::string_view(p, len);
        }
        return row;
    } else if constexpr (std::is_same_v<T, const char*>) {
        return SvOK(sv) ? SvPV_nolen(sv) : "";
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(SvUV(sv)));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<T>(SvIV(sv));
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(SvUV(sv));
    } else {
        static_assert(std::is_floating_point_v<T>, "unsupported argument type");
        return static_cast<T>(SvNV(sv));
    }
}

template <typename T>
SV* to_sv(pTHX_ const T& v) {
    if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        return v ? newSVpv(v, 0) : newSV(0);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return newSVpvn(v.data(), v.size());
    } else if constexpr (std::is_pointer_v<T>) {
        return newSVuv(static_cast<UV>(reinterpret_cast<uintptr_t>(v)));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return newSViv(static_cast<IV>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return newSVuv(static_cast<UV>(v));
    } else {
        static_assert(std::is_floating_point_v<T>, "unsupported result type");
        return newSVnv(static_cast<NV>(v));
    }
}

// The error to croak with for the exception being handled. Call only inside a catch block.
inline SV* current_error(pTHX) {
    SV* pending = static_cast<SV*>(host::install_perl_host().take_pending_error());
    try {
        throw;
    } catch (const host::host_died& e) {
        // The host died in a callback (its ui_fatal, normally): re-raise its own error object.
        return pending ? pending : newSVpvf("%s", e.what());
    } catch (const fatal_report& e) {
        if (pending) return pending;
        return newSVpvf("Fatal error %d: %s\n", e.errorno(), e.what());
    } catch (const std::bad_alloc&) {
        if (pending) SvREFCNT_dec(pending);
        return newSVpvs("Out of memory in engine call\n");
    } catch (const std::exception& e) {
        if (pending) SvREFCNT_dec(pending);
        return newSVpvf("Engine error: %s\n", e.what());
    } catch (...) {
        if (pending) SvREFCNT_dec(pending);
        return newSVpvs("Unknown engine error\n");
    }
}

template <typename Traits, size_t I, size_t In>
void convert_args(pTHX_ typename Traits::storage& st, SV** args) {
    if constexpr (I < Traits::arity) {
        using P = std::tuple_element_t<I, typename Traits::params>;
        if constexpr (is_out_param<P>) {
            std::get<I>(st) = {};
            convert_args<Traits, I + 1, In>(aTHX_ st, args);
        } else {
            std::get<I>(st) = from_sv<storage_t<P>>(aTHX_ args[In]);
            convert_args<Traits, I + 1, In + 1>(aTHX_ st, args);
        }
    }
}

template <typename P, typename S>
decltype(auto) pass(S& s) {
    if constexpr (is_out_param<P>) {
        return &s;
    } else {
        return static_cast<P>(s);
    }
}

template <auto Fn, typename Traits, size_t... I>
decltype(auto) invoke(typename Traits::storage& st, std::index_sequence<I...>) {
    return Fn(pass<std::tuple_element_t<I, typename Traits::params>>(std::get<I>(st))...);
}

template <typename Traits, size_t I>
void collect_outs(pTHX_ typename Traits::storage& st, SV** out, int& n) {
    if constexpr (I < Traits::arity) {
        using P = std::tuple_element_t<I, typename Traits::params>;
        if constexpr (is_out_param<P>) out[n++] = sv_2mortal(to_sv(aTHX_ std::get<I>(st)));
        collect_outs<Traits, I + 1>(aTHX_ st, out, n);
    }
}

template <auto Fn>
void thunk(pTHX_ CV* cv) {
    dXSARGS;
    using T = fn_traits<decltype(Fn)>;
    if (static_cast<size_t>(items) != T::ins) {
        Perl_croak(aTHX_ "Usage: %s::%s expects %d argument(s), got %d", HvNAME(GvSTASH(CvGV(cv))), GvNAME(CvGV(cv)),
                   static_cast<int>(T::ins), static_cast<int>(items));
    }
    typename T::storage st{};
    convert_args<T, 0, 0>(aTHX_ st, &ST(0));

    constexpr size_t max_results = T::outs > 0 ? T::outs : 1;
    SV* results[max_results];
    int n = 0;
    SV* err = nullptr;
    try {
        if constexpr (std::is_void_v<typename T::ret>) {
            invoke<Fn, T>(st, std::make_index_sequence<T::arity>{});
        } else {
            auto r = invoke<Fn, T>(st, std::make_index_sequence<T::arity>{});
            if constexpr (T::outs == 0) results[n++] = sv_2mortal(to_sv(aTHX_ r));
        }
        if constexpr (T::outs > 0) collect_outs<T, 0>(aTHX_ st, results, n);
    } catch (...) {
        err = current_error(aTHX);
    }
    if (err) croak_sv(sv_2mortal(err));

    SP -= items;
    EXTEND(SP, n);
    for (int i = 0; i < n; ++i) PUSHs(results[i]);
    PUTBACK;
}

struct xs_export {
    const char* name;
    XSUBADDR_t fn;
};

// Registers every export under `package::name`.
template <size_t N>
void register_exports(pTHX_ const char* package, const xs_export (&list)[N], const char* file) {
    for (const auto& e : list) {
        std::string full = std::string(package) + "::" + e.name;
        newXS(full.c_str(), e.fn, file);
    }
}

// The work of a module's boot function after the API check: this copy of the runtime serves
// `kind`, the host is the interpreter that loads the module, and the exports are registered.
template <size_t N>
void boot_module(pTHX_ I32 ax, engine_kind kind, const char* package, const xs_export (&list)[N], const char* file) {
    runtime_set_engine(kind);
    host::install_perl_host();
    register_exports(aTHX_ package, list, file);
    Perl_xs_boot_epilog(aTHX_ ax);
}

}  // namespace xs

// One export entry: the engine function under its own name.
#define XS_EXPORT(fn) xs::xs_export{#fn, &xs::thunk<&fn>}
