// The libperl host boundary, driven through a real embedded interpreter: arguments and results
// across the boundary, result counts, and fatal reports that must reach the host's eval with the
// host's own error object after every C++ frame has unwound.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"
#include "runtime/diag.h"

#include "host/perl_api.h"
#include "host/xs_thunk.h"

namespace {

// The interpreter built by PerlEnv::SetUp; run() evaluates code in it and TearDown destroys and
// frees it.
PerlInterpreter* g_perl = nullptr;
// Counts guard destructors. deep_fatal clears it, so after a fatal report it tells how many C++
// frames were unwound before control reached Perl.
int destroyed = 0;

struct guard {
    ~guard() { ++destroyed; }
};

// Recurses from depth down to 1, each frame holding a guard, and raises the fatal report at depth
// 1. With depth 7, frames 7 to 1 each hold a guard, so seven destructors run and the test expects
// 7. Depth 0 or less returns 0 without a fatal report.
int deep_fatal_rec(int depth) {
    guard g;
    if (depth <= 0) return 0;
    if (depth == 1) ui_fatal(-4242, "deep failure");
    return deep_fatal_rec(depth - 1) + 1;
}

// The counter is reset first, so destroyed_count reports only the frames of this call.
int deep_fatal(int depth) {
    destroyed = 0;
    return deep_fatal_rec(depth);
}
int destroyed_count() { return destroyed; }

// Asks the host for exactly expected results under fatal number -4243. The tests expect a mismatch
// to surface as that fatal report with "Invalid Perl return structure".
int list_count(const char* sub, int expected) {
    return static_cast<int>(host::call_list(sub, static_cast<size_t>(expected), -4243).size());
}

// The text is kept in a static string because the returned pointer must outlive the call. Each
// call overwrites the previous text.
const char* scalar_text(const char* sub) {
    static std::string keep;
    keep = host::call_scalar(sub).text;
    return keep.c_str();
}

long long scalar_int(const char* sub) { return host::call_scalar(sub).as_int(); }

// Logs only when the debug level allows it. The tests raise the level first so that the host's log
// callback is reached and its die can propagate.
int log_at(int level, const char* text) {
    dbgprintf(level, "%s", text);
    return 0;
}

int set_level(int level) {
    set_debug_level(level);
    return 0;
}

// The tests expect the answer cut to 1999 characters and an empty string for a name the host does
// not know.
const char* setting(const char* name) { return get_set_variable(name); }

// The tests expect the pointer parameters to come back to Perl as a list after the result, so 10
// yields 11,12,-10. Passing two arguments is refused with a usage error.
int out_params(int a, int* x, unsigned* y, long long* z) {
    *x = a + 1;
    *y = static_cast<unsigned>(a + 2);
    *z = -static_cast<long long>(a);
    return 0;
}

// Returns the pointer unchanged, so the tests can check that a handle crosses the boundary as the
// same number.
void* handle_echo(void* p) { return p; }

// Passes the nested array [1, "two", [3]], which the Perl callback reads as $_[0][0], $_[0][1] and
// $_[0][2][0].
int pass_array(const char* sub) {
    host::call_void(sub, {host::arg::array{1, "two", host::arg::array{3}}});
    return 0;
}

// Keeps a host object across calls, then hands it back to the host.
host::object_ref kept;
// While kept holds the reference, the host object stays alive. The tests check that its DESTROY
// has not yet run between the two calls.
int keep_object(const char* sub) {
    kept = host::call_scalar(sub).object;
    return kept ? 1 : 0;
}
// After handing the object back, reset drops the last reference held here, which lets the host
// destroy it.
int give_back_object(const char* sub) {
    host::call_void(sub, {kept});
    kept.reset();
    return 0;
}

// Registered under package T by xs_init, so Perl calls these as T::deep_fatal and so on.
const xs::xs_export test_exports[] = {
    XS_EXPORT(deep_fatal), XS_EXPORT(destroyed_count), XS_EXPORT(list_count),     XS_EXPORT(scalar_text),
    XS_EXPORT(scalar_int), XS_EXPORT(log_at),          XS_EXPORT(set_level),      XS_EXPORT(setting),
    XS_EXPORT(out_params), XS_EXPORT(handle_echo),     XS_EXPORT(pass_array),     XS_EXPORT(keep_object),
    XS_EXPORT(give_back_object),
};

// Handed to perl_parse, so the exports exist before any code is run.
EXTERN_C void xs_init(pTHX) {
    xs::register_exports(aTHX_ "T", test_exports, __FILE__);
}

// Runs Perl code and returns its value as text ("" for undef).
std::string run(const char* code) {
    // eval_pv is called without croaking, so a die comes back as text prefixed with "PERL ERROR:"
    // rather than ending the test binary.
    dTHXa(g_perl);
    SV* sv = eval_pv(code, FALSE);
    if (SvTRUE(ERRSV)) return std::string("PERL ERROR: ") + SvPV_nolen(ERRSV);
    return SvOK(sv) ? SvPV_nolen(sv) : "";
}

class PerlEnv : public ::testing::Environment {
public:
    // The order matters: the interpreter is constructed, parsed with xs_init and run before the
    // host boundary is installed. Then the host subs that C++ calls back into are defined, and
    // ui_fatal dies with a My::Err object carrying its arguments.
    void SetUp() override {
        g_perl = perl_alloc();
        dTHXa(g_perl);
        PERL_SET_CONTEXT(my_perl);
        perl_construct(my_perl);
        // Makes END blocks run when perl_destruct is called in TearDown.
        PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
        const char* args[] = {"", "-e", "0"};
        perl_parse(my_perl, xs_init, 3, const_cast<char**>(args), nullptr);
        perl_run(my_perl);
        host::install_perl_host();
        run(R"(
            package My::Err; sub new { my ($c, @a) = @_; bless { args => [@a] }, $c }
            package main;
            our @fatal; our @log;
            sub ui_fatal { @fatal = @_; die My::Err->new(@_) }
            sub ui_fatal_assert_c { @fatal = @_; die My::Err->new(@_) }
            sub log_from_C { push @log, $_[0] }
            sub Settings::show_variable_C { return $Settings::v{$_[0]} }
            1;
        )");
    }
    void TearDown() override {
        perl_destruct(g_perl);
        perl_free(g_perl);
    }
};

const auto* env = ::testing::AddGlobalTestEnvironment(new PerlEnv);

TEST(PerlHost, FatalDeepInsideCallReachesHostEvalAfterUnwinding) {
    EXPECT_EQ(run(R"(
        my $r = eval { T::deep_fatal(7); 1 };
        join ',', ($r ? 'returned' : 'died'), ref($@), $@->{args}[0], $@->{args}[1], T::destroyed_count();
    )"),
              "died,My::Err,-4242,deep failure,7");
}

// When the host's ui_fatal returns instead of dying, the call is still abandoned, with a plain
// text error. All three frames are unwound.
TEST(PerlHost, FatalWhenHostHandlerReturnsStillAbandonsTheCall) {
    EXPECT_EQ(run(R"(
        no warnings 'redefine';
        local *main::ui_fatal = sub { 1 };
        my $r = eval { T::deep_fatal(3); 1 };
        ($r ? 'returned' : 'died') . '|' . $@ . '|' . T::destroyed_count();
    )"),
              "died|Fatal error -4242: deep failure\n|3");
}

TEST(PerlHost, WrongResultCountIsFatal) {
    EXPECT_EQ(run(R"(
        sub two { return (1, 2) }
        my @ok = T::list_count('main::two', 2);
        eval { T::list_count('two', 3) };
        join ',', $ok[0], ref($@), @{$@->{args}}[0, 1, 3];
    )"),
              "2,My::Err,-4243,Invalid Perl return structure,count==3");
}

TEST(PerlHost, HostDyingInCallbackPropagatesItsError) {
    EXPECT_EQ(run(R"(
        no warnings 'redefine';
        local *main::log_from_C = sub { die "log failed\n" };
        T::set_level(1);
        eval { T::log_at(1, "x") };
        my $e = $@;
        T::set_level(0);
        $e;
    )"),
              "log failed\n");
}

TEST(PerlHost, ScalarResultsAreReadWithoutTriggeringWarnings) {
    EXPECT_EQ(run(R"(
        use warnings FATAL => 'all';
        sub u { return undef } sub n { return "42abc" } sub num { return 17 } sub txt { return "Y" }
        join ',', '[' . T::scalar_text('u') . ']', T::scalar_int('n'), T::scalar_int('num'), T::scalar_int('txt'),
            T::scalar_text('num');
    )"),
              "[],42,17,0,17");
}

TEST(PerlHost, SettingsAnswerIsBoundedAndTerminated) {
    EXPECT_EQ(run(R"(
        $Settings::v{LONG} = 'x' x 5000; $Settings::v{SHORT} = 'abc';
        join ',', length(T::setting('LONG')), T::setting('SHORT'), '[' . T::setting('MISSING') . ']';
    )"),
              "1999,abc,[]");
}

TEST(PerlHost, OutParametersComeBackAsAListAndHandlesAsNumbers) {
    EXPECT_EQ(run("join ',', T::out_params(10)"), "11,12,-10");
    EXPECT_EQ(run("T::handle_echo(123456789012)"), "123456789012");
    EXPECT_EQ(run("eval { T::out_params(1, 2) }; $@ =~ /expects 1 argument/ ? 'usage' : $@"), "usage");
}

TEST(PerlHost, ArraysAndHostObjectsCrossTheBoundary) {
    EXPECT_EQ(run(R"(
        our $seen;
        sub take { $seen = join '/', $_[0][0], $_[0][1], $_[0][2][0] }
        T::pass_array('take');
        $seen;
    )"),
              "1/two/3");
    EXPECT_EQ(run(R"(
        our ($destroyed, $back) = (0, '');
        package Conn { sub new { bless { id => 7 }, shift } sub DESTROY { $main::destroyed++ } }
        sub make_conn { return Conn->new }
        sub back { $back = ref($_[0]) . $_[0]{id} }
        my $kept = T::keep_object('make_conn');
        my $alive = $destroyed;
        T::give_back_object('back');
        join ',', $kept, $alive, $back, $destroyed;
    )"),
              "1,0,Conn7,1");
}

// Callbacks are found through their globs, kept from call to call: what the host defines,
// redefines or localises after a first call is what the next call reaches.
TEST(PerlHost, CallbacksFollowTheHostsDefinitions) {
    EXPECT_EQ(run(R"(
        our $seen = '';
        my @r;
        push @r, eval { T::pass_array('late_cb'); 1 } ? 'called' : 'undefined';
        eval 'sub late_cb { $seen = "first" } 1' or die $@;
        T::pass_array('late_cb'); push @r, $seen;
        { no warnings 'redefine'; *late_cb = sub { $seen = "redefined" }; }
        T::pass_array('late_cb'); push @r, $seen;
        { no warnings 'redefine'; local *late_cb = sub { $seen = "localised" }; T::pass_array('late_cb'); push @r, $seen; }
        T::pass_array('late_cb'); push @r, $seen;
        { no warnings 'redefine'; undef &late_cb; }
        push @r, eval { T::pass_array('late_cb'); 1 } ? 'called' : 'undefined';
        join ',', @r;
    )"),
              "undefined,first,redefined,localised,redefined,undefined");
}

}  // namespace

// PERL_SYS_INIT3 must come before any interpreter is allocated. PERL_SYS_TERM comes after
// RUN_ALL_TESTS, which has already run the environment's TearDown.
int main(int argc, char** argv, char** envp) {
    PERL_SYS_INIT3(&argc, &argv, &envp);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    PERL_SYS_TERM();
    return rc;
}
