# The tessmark command, run as a separate process the way a user runs it.
use strict;
use warnings;
use Test::More;
use File::Spec;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }

my $build = $ENV{TSM_BUILD_DIR} // 'build';
use lib 't/lib';
use TsmTest qw(copy_file run_program run_tessmark scratch_dir write_file);

my $dir = scratch_dir();

sub tessmark { run_tessmark(@_) }


subtest 'help' => sub {
    for my $args (['--help'], ['help'], ['-h', 'selfcheck']) {
        my ($code, $out, $err) = tessmark(@$args);
        is($code, 0, "@$args: exit 0");
        like($out, qr/^Usage: tessmark /, "@$args: usage");
        like($out, qr/^  \Q$_\E\s/m, "@$args: lists $_") for qw(selfcheck mine apply);
        like($out, qr/--\Q$_\E\b/, "@$args: lists --$_") for qw(config debug-level log set);
    }
    my ($code, $out) = tessmark('help', 'mine');
    like($out, qr/^  --overwrite\s+replace PLOG files that exist/m, 'help mine: --overwrite is documented');
};

subtest 'wrong usage' => sub {
    for my $case ([[], qr/no command given/], [['frobnicate'], qr/unknown command 'frobnicate'/],
                  [['--bogus', 'selfcheck'], qr/unknown option/i], [['--debug-level', 'lots', 'selfcheck'], qr/--debug-level/],
                  [['selfcheck', 'extra'], qr/takes no arguments/]) {
        my ($args, $reason) = @$case;
        my ($code, $out, $err) = tessmark(@$args);
        is($code, 64, "'@$args': exit 64");
        like($err, $reason, "'@$args': says why");
        like($err, qr/^Usage: /m, "'@$args': shows the usage");
    }
};

subtest 'selfcheck' => sub {
    my ($code, $out, $err) = tessmark('selfcheck');
    is($code, 0, 'exit 0') or diag("stdout:\n$out\nstderr:\n$err");
    like($out, qr/^selfcheck: ok$/m, 'final ok line');
    like($out, qr/^selfcheck: ok - fatal report .*-6122/m, 'the fatal report check names the error');
    like($out, qr/^selfcheck: ok - engines keep separate state/m, 'separate state checked');
    unlike($out, qr/FAILED/, 'no failed check');
};

subtest 'selfcheck with settings file, overrides, debug level and log file' => sub {
    my $conf = write_file('t.conf', "_ENABLE_5_19_PARSE = N\n_MINE_REPORT_INVALID_DATA = 1\n");
    my $log = "$dir/tessmark.log";
    my ($code, $out, $err) = tessmark('--config', $conf, '--set', '_DEBUG_PEH_LEAKS=Y', '--debug-level', '0x200',
                                      '--log', $log, 'selfcheck');
    is($code, 0, 'exit 0') or diag("stdout:\n$out\nstderr:\n$err");
    like($out, qr/^selfcheck: ok - mine parser state created with the settings: 3 settings \(\Q$conf\E\)$/m,
         'settings from the file and the override');
    like($out, qr/^selfcheck: ok - debug level set: 512 /m, 'hexadecimal debug level');
    is($err, '', 'nothing on standard error: the log goes to its file');
    ok(-e $log, 'log file created');
};

subtest 'the sample settings file loads' => sub {
    my ($code, $out, $err) = tessmark('--config', 'perl/tessmark.conf.sample', 'selfcheck');
    is($code, 0, 'exit 0') or diag("stdout:\n$out\nstderr:\n$err");
    # Every "NAME = value" line of the sample counts.
    open my $fh, '<', 'perl/tessmark.conf.sample' or die $!;
    my $names = grep { /^\s*[A-Za-z_][A-Za-z0-9_]*\s*=/ } <$fh>;
    like($out, qr/: $names settings /, "all $names settings");
};

subtest 'a bad settings file stops the command' => sub {
    my $conf = write_file('bad.conf', "_ENABLE_5_19_PARSE N\n");
    my ($code, $out, $err) = tessmark('--config', $conf, 'selfcheck');
    is($code, 1, 'exit 1');
    like($err, qr/\Q$conf\E line 1: expected NAME = value/, 'names the file and line');
    unlike($out, qr/selfcheck: ok/, 'no check ran');
};

subtest 'apply with a target checks its options first' => sub {
    my ($code, undef, $err) = tessmark('apply', '--target', 'tsm/secret@target', 'x.plog');
    is($code, 64, 'a usage error');
    like($err, qr/--db MIRROR is required/, 'names what is missing');
    ($code, undef, $err) = tessmark('apply', '--target', 'tsm@target', '--dry-run', '--db', 'm.db', 'x.plog');
    is($code, 64, '--target with --dry-run: a usage error');
    like($err, qr/exclude each other/, 'says so');
};

subtest 'runs directly after a build, without -Mblib' => sub {
    plan skip_all => 'only for the default build directory'
        unless File::Spec->rel2abs($build) eq File::Spec->rel2abs('build');
    my $output = `"$^X" perl/bin/tessmark --help 2>&1`;
    is($? >> 8, 0, 'exit 0') or diag($output);
};

done_testing;
