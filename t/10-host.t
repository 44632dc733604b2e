# The reference host's callbacks on their own: reports go to the log and are counted, fatal
# reports die with an Orvane::Tessmark::Error whose message names what failed.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use File::Spec;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use Orvane::Tessmark::Host;

subtest 'fatal callbacks die with an error object' => sub {
    my @cases = (
        {
            name    => 'ui_fatal with parameters',
            call    => sub { main::ui_fatal(-7032, 'Invalid mine_next_SCN passed', 'abc', 'x') },
            fields  => { kind => 'fatal', number => -7032, text => 'Invalid mine_next_SCN passed', params => ['abc', 'x'] },
            message => 'fatal -7032: Invalid mine_next_SCN passed: abc, x',
        },
        {
            name    => 'ui_fatal without parameters',
            call    => sub { main::ui_fatal(-5001, "Memory limit exhausted\n") },
            fields  => { kind => 'fatal', number => -5001, params => [] },
            message => 'fatal -5001: Memory limit exhausted',
        },
        {
            name    => 'ui_fatal_assert_c',
            call    => sub { main::ui_fatal_assert_c(-6122, 'Configuration error', 'Success', 'chunk_size%io_size == 0',
                                                     'mine/log_access.cpp', 19) },
            fields  => { kind => 'assert', number => -6122, os_error => 'Success', expression => 'chunk_size%io_size == 0',
                         source_file => 'mine/log_access.cpp', source_line => 19, file_name => undef },
            message => 'fatal -6122: Configuration error (chunk_size%io_size == 0) at mine/log_access.cpp:19',
        },
        {
            name    => 'ui_fatal_assert_fe',
            call    => sub { main::ui_fatal_assert_fe(-2804, 'Cannot open redolog', 'No such file or directory', 'logs/1_7.arc',
                                                      'filesystem_reader_config->fhandle != NULL', 'mine/log_access.cpp', 33) },
            fields  => { kind => 'file', number => -2804, file_name => 'logs/1_7.arc', source_line => 33 },
            message => 'fatal -2804: Cannot open redolog: logs/1_7.arc (filesystem_reader_config->fhandle != NULL)'
                     . ' at mine/log_access.cpp:33: No such file or directory',
        },
    );
    for my $c (@cases) {
        my $returned = eval { $c->{call}->(); 1 };
        my $e = $@;
        ok(!$returned, "$c->{name}: dies");
        isa_ok($e, 'Orvane::Tessmark::Error', "$c->{name}: error") or next;
        is_deeply($e->$_, $c->{fields}{$_}, "$c->{name}: $_") for sort keys %{ $c->{fields} };
        is($e->message, $c->{message}, "$c->{name}: message");
        is("$e", "$c->{message}\n", "$c->{name}: stringifies to the message line");
    }
    is(Orvane::Tessmark::Host::counts()->{fatals}, scalar @cases, 'fatal reports are counted');
};

subtest 'an error object with missing fields still gives a message' => sub {
    my $e = Orvane::Tessmark::Error->new(number => -1, text => undef, params => [undef]);
    is($e->message, 'fatal -1: :', 'undefined parts print as empty texts');
    ok($e ? 1 : 0, 'an error object is true');
};

subtest 'warnings and errors are logged one per line and counted' => sub {
    Orvane::Tessmark::Host::reset_counts();
    my @log = Orvane::Tessmark::Host::capture_log(sub {
        main::ui_warning(-101, "first warning\n");
        main::ui_error(-102, 'an error');
        main::ui_warning(-103, 'second warning');
        main::log_from_C("debug text without line end", 1);
        main::log_from_C_trc("Stack trace for thread 0 [depth: 1].\n", 512);
    });
    is_deeply(\@log, [
        "warning -101: first warning\n",
        "error -102: an error\n",
        "warning -103: second warning\n",
        'debug text without line end',
        "Stack trace for thread 0 [depth: 1].\n",
    ], 'reports as lines, debug text as it is');
    is_deeply(Orvane::Tessmark::Host::counts(), { warnings => 2, errors => 1, fatals => 0 }, 'counts');
    is(Orvane::Tessmark::Host::summary(), '2 warnings, 1 error', 'summary');
};

subtest 'capture ends when its code dies' => sub {
    my $dir = tempdir(CLEANUP => 1);
    Orvane::Tessmark::Host::set_log_file("$dir/host.log");
    my $ok = eval {
        Orvane::Tessmark::Host::capture_log(sub { main::log_from_C("captured\n", 1); die "inner\n" });
        1;
    };
    is($@, "inner\n", "the code's error is passed on");
    main::ui_warning(-1, 'after capture');
    main::log_from_C("debug\n", 512);
    is(Orvane::Tessmark::Host::log_destination(), "$dir/host.log", 'log destination');
    Orvane::Tessmark::Host::log_to_stderr();
    open my $fh, '<', "$dir/host.log" or die $!;
    my $text = do { local $/; <$fh> };
    is($text, "warning -1: after capture\ndebug\n", 'the log file gets what was logged after the capture, and only that');
};

subtest 'a log file that cannot be opened is refused' => sub {
    my $dir = tempdir(CLEANUP => 1);
    ok(!eval { Orvane::Tessmark::Host::set_log_file("$dir/missing/dir/host.log"); 1 }, 'dies');
    like($@, qr{^Cannot open log file .*host\.log: }, 'names the file and the reason');
    is(Orvane::Tessmark::Host::log_destination(), 'STDERR', 'the log stays where it was');
};

subtest 'spill files go to the configured folder and are deleted afterwards' => sub {
    my $dir = tempdir(CLEANUP => 1);
    Settings::set('MINE_SPILL_DIR', $dir);
    my @r = Orvane::Tessmark::MineEngine::get_spill_log_name('000a.00c.0000023c');
    is(scalar @r, 2, 'a file name and the unlink flag');
    like($r[0], qr{^\Q$dir\E/tessmark_spill_\d+_000a\.00c\.0000023c\.spl$}, 'in the folder, named by the XID');
    is($r[1], 1, 'deleted when the transaction ends');
    Settings::unset('MINE_SPILL_DIR');
    my ($name) = Orvane::Tessmark::MineEngine::get_spill_log_name('../x/y');
    unlike((File::Spec->splitpath($name))[2], qr{/}, 'a transaction text cannot leave the folder');
};

done_testing;
