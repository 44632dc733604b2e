// Calls into the Perl host. Every call runs under G_EVAL so that a die in the host never
// longjmps over C++ frames; results are copied into C++ values and the Perl stack frame is
// closed before anything is thrown.
#include "host/perl_host.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "host/perl_api.h"

namespace host {

namespace {

// A reference the host handed to the engine, kept alive until the engine drops it.
class perl_object : public host_object {
public:
    explicit perl_object(SV* sv) : sv_(sv) {}
    ~perl_object() override {
        dTHX;
        if (aTHX) SvREFCNT_dec(sv_);
    }
    SV* sv() const { return sv_; }

private:
    SV* sv_;
};

SV* to_sv(pTHX_ const arg& a) {
    if (auto i = std::get_if<int64_t>(&a.v)) return newSViv(static_cast<IV>(*i));
    if (auto u = std::get_if<uint64_t>(&a.v)) return newSVuv(static_cast<UV>(*u));
    if (auto s = std::get_if<std::string>(&a.v)) return newSVpvn(s->data(), s->size());
    if (auto arr = std::get_if<arg::array>(&a.v)) {
        AV* av = newAV();
        for (const auto& e : arr->items) av_push(av, to_sv(aTHX_ e));
        return newRV_noinc(reinterpret_cast<SV*>(av));
    }
    if (auto o = std::get_if<object_ref>(&a.v)) {
        auto* po = dynamic_cast<perl_object*>(o->get());
        return po ? newSVsv(po->sv()) : newSV(0);
    }
    return newSV(0);
}

// Copies one result without invoking magic, so that a host running under fatal warnings cannot
// die inside the engine while its values are read.
value from_sv(pTHX_ SV* sv) {
    value v;
    if (!sv || !SvOK(sv)) return v;
    v.defined = true;
    if (SvROK(sv)) {
        v.object = std::make_shared<perl_object>(newSVsv(sv));
        return v;
    }
    STRLEN len = 0;
    const char* p = SvPV_nomg(sv, len);
    v.text.assign(p, len);
    if (SvIOK(sv) || SvNOK(sv) || looks_like_number(sv)) {
        v.numeric = true;
        v.iv = static_cast<int64_t>(SvIV_nomg(sv));
    }
    return v;
}

// Unqualified names resolve in package main, whatever package the host called the engine from.
std::string qualified(std::string_view sub) {
    return sub.substr(0, 2) == "::"                   ? "main" + std::string(sub)
           : sub.find("::") == std::string_view::npos ? "main::" + std::string(sub)
                                                       : std::string(sub);
}

// The globs of the callbacks called so far, by the name the engine called them by: finding a
// sub by its name walks the package stashes, which cost more than many callbacks themselves.
// The glob, not the sub, is kept: a host that defines or redefines a callback (or localises it)
// changes the glob's sub, which the call then finds. A name without a glob yet is looked up
// again on each call. The globs belong to one interpreter: the cache empties itself when that
// interpreter is destroyed, and another interpreter starts a cache of its own.
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct glob_cache {
    void* interpreter = nullptr;
    std::unordered_map<std::string, GV*, name_hash, std::equal_to<>> globs;
    // The last name found and its glob: the engine calls the same callback many times in a row
    // (one per row change), and comparing the name costs less than hashing it.
    std::string last_name;
    GV* last_glob = nullptr;
};
glob_cache callbacks;

void forget_globs(pTHX_ void*) {
    for (auto& [name, gv] : callbacks.globs) SvREFCNT_dec(reinterpret_cast<SV*>(gv));
    callbacks.globs.clear();
    callbacks.last_name.clear();
    callbacks.last_glob = nullptr;
    callbacks.interpreter = nullptr;
}

GV* callback_glob(pTHX_ std::string_view sub) {
    if (callbacks.interpreter != aTHX) {
        // The globs of another interpreter are not ours to release.
        callbacks.globs.clear();
        callbacks.last_name.clear();
        callbacks.last_glob = nullptr;
        callbacks.interpreter = aTHX;
        call_atexit(forget_globs, nullptr);
    }
    if (callbacks.last_glob && sub == callbacks.last_name) return callbacks.last_glob;
    GV* gv = nullptr;
    if (auto it = callbacks.globs.find(sub); it != callbacks.globs.end()) {
        gv = it->second;
    } else {
        const std::string name = qualified(sub);
        gv = gv_fetchpvn_flags(name.data(), name.size(), 0, SVt_PVCV);
        if (!gv || SvTYPE(reinterpret_cast<SV*>(gv)) != SVt_PVGV) return nullptr;
        SvREFCNT_inc_simple_void_NN(reinterpret_cast<SV*>(gv));
        callbacks.globs.emplace(std::string(sub), gv);
    }
    callbacks.last_name.assign(sub);
    callbacks.last_glob = gv;
    return gv;
}

}  // namespace

values perl_host::call(std::string_view sub, context ctx, const args& a) {
    dTHX;
    if (!aTHX) throw host_died("host called from a thread without an interpreter");
    GV* gv = callback_glob(aTHX_ sub);

    values out;
    SV* err = nullptr;
    {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        for (const auto& x : a) XPUSHs(sv_2mortal(to_sv(aTHX_ x)));
        PUTBACK;
        I32 flags = G_EVAL | (ctx == context::void_ctx ? G_VOID : ctx == context::scalar_ctx ? G_SCALAR : G_LIST);
        I32 count = gv ? call_sv(reinterpret_cast<SV*>(gv), flags) : call_pv(qualified(sub).c_str(), flags);
        SPAGAIN;
        if (SvTRUE(ERRSV)) {
            err = newSVsv(ERRSV);
            SP -= count;
        } else if (count > 0) {
            out.resize(static_cast<size_t>(count));
            for (I32 i = count - 1; i >= 0; --i) out[static_cast<size_t>(i)] = from_sv(aTHX_ POPs);
        }
        PUTBACK;
        FREETMPS;
        LEAVE;
    }
    if (err) {
        if (pending_error_) SvREFCNT_dec(static_cast<SV*>(pending_error_));
        pending_error_ = err;
        STRLEN len = 0;
        const char* p = SvPV_nomg(err, len);
        throw host_died(std::string(p, len));
    }
    if (ctx == context::void_ctx) out.clear();
    return out;
}

bool perl_host::on_host_thread() const {
#ifdef PERL_IMPLICIT_CONTEXT
    return PERL_GET_THX != nullptr;
#else
    return true;
#endif
}

void* perl_host::take_pending_error() {
    void* e = pending_error_;
    pending_error_ = nullptr;
    return e;
}

perl_host& install_perl_host() {
    static perl_host h;
    install(&h);
    return h;
}

}  // namespace host
