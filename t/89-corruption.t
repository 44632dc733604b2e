# Damaged redo logs through `tessmark mine`: a matrix of corruptions (bit flips in the file header,
# the redo header and record blocks, each with and without the block's checksum made right again;
# truncation at and inside a block; a block duplicated, two blocks swapped; header fields; record
# lengths running past the end; unknown VLDs; thread numbers near the 16-bit limit; logs of two
# databases given together) over the fixture writer's rows scenario as an 11.2 log and as a 19c
# log of container 3, and over the real 23ai logs when they are present.
#
# Every case must end in one of two ways: exit 0 with exactly the committed changes of the clean
# logs, or a non-zero exit whose error names the damaged file and a position in it (an offset, an
# RBA, a block or one of the header blocks) - and then no PLOG that reads as complete (none at
# all, or one that `tessmark-plog-dump --check` refuses). Logs of two databases must be refused.
# A flip in a record's payload under a right checksum may change the changes undetectably: there
# exit 0 with other changes is accepted when the PLOG follows its format.
#
# The damaged bytes and blocks are drawn from a seed printed at the start; TSM_CORRUPTION_SEED
# repeats a run, TSM_CORRUPTION_CASE (a regular expression) runs only the cases whose names
# match, TSM_CORRUPTION_KEEP=DIR keeps every case's logs, PLOG and output in DIR.
use strict;
use warnings;
use Test::More;
use File::Path ();
use JSON::PP ();
use POSIX ();

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use lib 't/lib';
use TsmTest qw(scratch_dir run_program run_tessmark);
use TsmChanges qw(plog_changes compare_changes);
use TsmCorrupt qw(read_log write_log repair block field set_field record_starts);
use Orvane::Tessmark::RedoReader;

my $build = $ENV{TSM_BUILD_DIR} // 'build';
my $writer = "$build/bin/tessmark-redo-writer";
my $dump = "$build/bin/tessmark-plog-dump";
for my $tool ($writer, $dump) {
    plan skip_all => "$tool is not built" unless -x $tool;
}
plan skip_all => 'DBI and DBD::SQLite are needed for the dictionary' unless eval { require DBI; require DBD::SQLite; 1 };

my $seed = $ENV{TSM_CORRUPTION_SEED} // (time ^ $$) % 1000000;
srand $seed;
diag("damaged bytes and blocks drawn from seed $seed (TSM_CORRUPTION_SEED=$seed repeats them)");
my $only = $ENV{TSM_CORRUPTION_CASE};
my $dir = $ENV{TSM_CORRUPTION_KEEP} // scratch_dir();
File::Path::make_path($dir);
# A case that runs longer than this has hung.
my $timeout = $ENV{TSM_CORRUPTION_TIMEOUT} // 120;

sub slurp { my ($f) = @_; local (@ARGV, $/) = $f; return <> }

# Runs a command with a time limit: (exit code or undef when killed, stdout, stderr, signal).
sub run_limited {
    my ($case, @command) = @_;
    my ($out, $err) = ("$case/stdout", "$case/stderr");
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        POSIX::setpgid(0, 0);
        open STDOUT, '>', $out or die $!;
        open STDERR, '>', $err or die $!;
        exec @command or die "exec: $!";
    }
    my $killed = 0;
    local $SIG{ALRM} = sub { $killed = 1; kill 'KILL', -$pid };
    alarm $timeout;
    waitpid $pid, 0;
    alarm 0;
    my $status = $?;
    return (undef, slurp($out) // '', slurp($err) // '', 'timeout') if $killed;
    return (undef, slurp($out) // '', slurp($err) // '', $status & 127) if $status & 127;
    return ($status >> 8, slurp($out) // '', slurp($err) // '', 0);
}

# ---- The clean logs ------------------------------------------------------------------------

# A source: { name, logs => [paths], mine => [options], dict_db, clean => committed changes }.
sub written_source {
    my ($name, @options) = @_;
    my $s = "$dir/source-$name";
    File::Path::make_path($s);
    my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--sequence', 11, @options,
                                        '--out', "$s/arch_11.log", '--dictionary-json', "$s/dict.json");
    die "writer: $err" if $rc;
    ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$s/mirror.db", "$s/dict.json");
    die "dict-import: $err" if $rc;
    return { name => $name, dir => $s, logs => ["$s/arch_11.log"], dict_db => "$s/mirror.db" };
}

my @sources = (
    written_source('11.2'),
    { %{ written_source('19c', '--compat', '0x13000000', '--con-id', 3) }, mine => ['--container-id', 3] },
);
my $real = '../shared/realdata/oracle-free-23';
my @real_logs = map { "$real/arch1_${_}_1224959854.dbf" } 15, 16;
if (-r $real_logs[0] && -r $real_logs[1] && -r "$real/dictionary-snapshot-scn-2266634.json") {
    my $s = "$dir/source-23ai";
    File::Path::make_path($s);
    my ($rc, undef, $err) = run_tessmark('dict-import', '--db', "$s/mirror.db", "$real/dictionary-snapshot-scn-2266634.json");
    die "dict-import: $err" if $rc;
    push @sources, { name => '23ai', dir => $s, logs => \@real_logs, dict_db => "$s/mirror.db", real => 1 };
} else {
    diag("the real 23ai logs are not in $real: their cases are skipped");
}

sub mine {
    my ($source, $case, @logs) = @_;
    return run_limited($case, $^X, "-Mblib=$build", 'perl/bin/tessmark', 'mine', '--plog', "$case/mined.plog",
                       '--dict-db', $source->{dict_db}, @{ $source->{mine} // [] }, @logs);
}

# The committed changes of the clean logs, mined when a case of the source first needs them.
sub clean_changes {
    my ($source) = @_;
    return $source->{clean} if $source->{clean};
    my $case = "$source->{dir}/clean";
    File::Path::make_path($case);
    my ($rc, undef, $err) = mine($source, $case, @{ $source->{logs} });
    die "the clean $source->{name} logs do not mine: $err" if ($rc // 1) != 0;
    $source->{clean} = plog_changes($dump, "$case/mined.plog")->{committed};
    die "the clean $source->{name} logs hold no committed change" unless @{ $source->{clean} };
    return $source->{clean};
}

# ---- The cases -------------------------------------------------------------------------------

# Each case edits a copy of the source's first log (the one of sequence 15 for the real logs) and
# mines it with the source's other logs. EDIT gets the log (see TsmCorrupt) and returns a text
# saying what it did; it may return a list of extra logs to mine too (as [path]).
my @cases;
sub add_case { my ($name, $edit, %o) = @_; push @cases, { name => $name, edit => $edit, %o } }

sub pick { my ($from, $to) = @_; return $from + int rand($to - $from) }
sub flip {
    my ($log, $at) = @_;
    my $bit = int rand 8;
    substr($log->{bytes}, $at, 1) = chr(ord(substr($log->{bytes}, $at, 1)) ^ (1 << $bit));
    return sprintf 'bit %d of byte %d (block %d offset %d)', $bit, $at, int($at / $log->{block_size}),
                   $at % $log->{block_size};
}
sub record_block { my ($log) = @_; return pick(2, $log->{blocks}) }
sub a_record {
    my ($log) = @_;
    my @starts = record_starts($log);
    return @{ $starts[int rand @starts] };
}

# Bit flips: in the file header's fields, the redo header's fields, a record block's header and
# payload; with the checksum left as it was (the block fails it) and made right again.
for my $repair (0, 1) {
    my $how = $repair ? 'checksum repaired' : 'checksum left';
    my $flip_in = sub {
        my ($block, $from, $to) = @_;
        return sub {
            my ($log) = @_;
            my $n = $block // record_block($log);
            my $at;
            do { $at = pick($from, $to // $log->{block_size}) } while $at == 14 || $at == 15;
            my $what = flip($log, block($log, $n) + $at);
            repair($log, $n) if $repair;
            return $what;
        };
    };
    add_case("flip block 0, $how", $flip_in->(0, 0, 40));
    add_case("flip block 1 header, $how", $flip_in->(1, 0, 16));
    add_case("flip block 1 redo header, $how", $flip_in->(1, 16, 240));
    add_case("flip record block header, $how", $flip_in->(undef, 0, 16));
    # A data byte changed under a right checksum cannot be told from the real thing: the changes
    # may differ, but the run must still end cleanly (no crash, no hang, a PLOG that follows the
    # format).
    add_case("flip record block payload, $how", $flip_in->(undef, 16), undetectable => $repair);
}

# Truncation: at a block boundary, inside a block, inside the redo header.
add_case('truncated at a block boundary', sub {
    my ($log) = @_;
    my $n = record_block($log);
    substr($log->{bytes}, block($log, $n)) = '';
    return "the blocks from $n on removed";
});
add_case('truncated inside a block', sub {
    my ($log) = @_;
    my $n = record_block($log);
    my $at = block($log, $n) + pick(1, $log->{block_size});
    substr($log->{bytes}, $at) = '';
    return "cut at byte $at (inside block $n)";
});
add_case('truncated inside the redo header', sub {
    my ($log) = @_;
    my $at = $log->{block_size} + pick(16, 200);
    substr($log->{bytes}, $at) = '';
    return "cut at byte $at";
});

# Whole blocks moved (their checksums still right, their numbers no longer).
add_case('a block duplicated in place of the next', sub {
    my ($log) = @_;
    my $n = pick(2, $log->{blocks} - 1);
    my $bs = $log->{block_size};
    substr($log->{bytes}, block($log, $n + 1), $bs) = substr($log->{bytes}, block($log, $n), $bs);
    return "block $n written again over block " . ($n + 1);
});
add_case('a block inserted twice', sub {
    my ($log) = @_;
    my $n = pick(2, $log->{blocks});
    my $bs = $log->{block_size};
    substr($log->{bytes}, block($log, $n), 0) = substr($log->{bytes}, block($log, $n), $bs);
    return "block $n repeated after itself";
});
add_case('two blocks swapped', sub {
    my ($log) = @_;
    my $n = pick(2, $log->{blocks} - 1);
    my $m = pick($n + 1, $log->{blocks});
    my $bs = $log->{block_size};
    my ($a, $b) = (substr($log->{bytes}, block($log, $n), $bs), substr($log->{bytes}, block($log, $m), $bs));
    substr($log->{bytes}, block($log, $n), $bs) = $b;
    substr($log->{bytes}, block($log, $m), $bs) = $a;
    return "blocks $n and $m swapped";
});

# Header fields, each block's checksum made right again.
my $set = sub {
    my ($block, $at, $size, $value_of) = @_;
    return sub {
        my ($log) = @_;
        my $old = field($log, $block, $at, $size);
        my $new = $value_of->($old, $log) & (2**(8 * $size) - 1);
        set_field($log, $block, $at, $size, $new);
        repair($log, $block);
        return "block $block offset $at: $old -> $new";
    };
};
add_case('file header block count smaller', $set->(0, 24, 4, sub { $_[1]{blocks} - 4 }));
add_case('file header block count larger', $set->(0, 24, 4, sub { $_[1]{blocks} + 4 }));
add_case('file header block size', $set->(0, 20, 4, sub { $_[0] == 1024 ? 512 : 1024 }));
add_case('redo header block count smaller', $set->(1, 40, 4, sub { $_[1]{blocks} - 4 }));
add_case('redo header block count larger', $set->(1, 40, 4, sub { $_[1]{blocks} + 4 }));
add_case('redo header block size', $set->(1, 44, 4, sub { $_[0] == 4096 ? 512 : 4096 }));
add_case('redo header sequence', $set->(1, 8, 4, sub { $_[0] + 1 }));
add_case('redo header thread', $set->(1, 176, 2, sub { $_[0] + 1 }));
add_case('redo header thread 65535', $set->(1, 176, 2, sub { 65535 }));
add_case('redo header thread 0', $set->(1, 176, 2, sub { 0 }));
add_case('nab smaller', $set->(1, 156, 4, sub { $_[1]{blocks} - 4 }));
add_case('nab larger', $set->(1, 156, 4, sub { $_[1]{blocks} + 4 }));
add_case('db id', $set->(1, 24, 4, sub { $_[0] ^ 0x5A5A }));
add_case('a record block numbered as another', sub {
    my ($log) = @_;
    my $n = record_block($log);
    my $new = $n + pick(1, 5);
    set_field($log, $n, 4, 4, $new);
    repair($log, $n);
    return "block $n says it is block $new";
});
add_case('a record block of another sequence', sub {
    my ($log) = @_;
    my $n = record_block($log);
    set_field($log, $n, 8, 4, field($log, $n, 8, 4) + 1);
    repair($log, $n);
    return "block $n says it is of the next sequence";
});

# Record lengths and VLDs, the checksum made right again.
my $record_field = sub {
    my ($label, $at, $size, $value_of) = @_;
    return sub {
        my ($log) = @_;
        my ($n, $offset) = a_record($log);
        my $old = field($log, $n, $offset + $at, $size);
        my $new = $value_of->($old, $log, $n, $offset);
        set_field($log, $n, $offset + $at, $size, $new);
        repair($log, $n);
        return "record at block $n offset $offset: $label $old -> $new";
    };
};
add_case('record length past the end of the log', $record_field->('length', 0, 4, sub {
    my ($old, $log, $n, $offset) = @_;
    return ($log->{blocks} - $n + 2) * ($log->{block_size} - 16) - $offset;
}));
add_case('record length huge', $record_field->('length', 0, 4, sub { 0x7FFFFFF0 }));
add_case('record length too short for its header', $record_field->('length', 0, 4, sub { 12 }));
add_case('record length 4 bytes longer', $record_field->('length', 0, 4, sub { $_[0] + 4 }));
for my $vld (3, 7, 0x20) {
    add_case(sprintf('record VLD 0x%02x', $vld), $record_field->('VLD', 4, 1, sub { $vld }));
}

# Thread numbers near the 16-bit limit, written so by the fixture writer (generated sources).
for my $thread (65534, 65535) {
    add_case("written as thread $thread", undef, written => ['--thread', $thread]);
}

# Logs of two databases: a second log that follows the first (the next sequence, starting at its
# next SCN), of another database id or another incarnation (resetlogs), must be refused.
for my $mix (['mixed database ids', 24, 4], ['mixed resetlogs counts', 160, 4]) {
    my ($name, $at, $size) = @$mix;
    add_case($name, sub {
        my ($log, $case, $source) = @_;
        my $h = Orvane::Tessmark::RedoReader::log_header($source->{logs}[-1]);
        my $next = "$case/arch_next.log";
        my ($rc, undef, $err) = run_program($writer, '--out', $next, '--records', 20, '--sequence', $h->{sequence} + 1,
                                            '--thread', $h->{thread}, '--low-scn', $h->{next_scn},
                                            '--block-size', $h->{block_size}, $h->{big_endian} ? '--big-endian' : ());
        die "writer: $err" if $rc;
        my $other = read_log($next);
        set_field($other, 1, $at, $size, field($other, 1, $at, $size) ^ 0x77);
        repair($other, 1);
        write_log($other, $next);
        return ("the next log ($next) with its redo header offset $at changed", $next);
    }, must_fail => 1, whole => 1);
}
# The generated 11.2 log renumbered as the sequence before the real logs' first, so that only the
# database tells them apart.
add_case('the 11.2 log with the real 23ai logs', sub {
    my ($log, $case, $source) = @_;
    my $first = Orvane::Tessmark::RedoReader::log_header($source->{logs}[0])->{sequence};
    my $other = read_log($sources[0]{logs}[0]);
    for my $n (1 .. $other->{blocks} - 1) {
        set_field($other, $n, 8, 4, $first - 1);
        repair($other, $n);
    }
    my $path = write_log($other, "$case/arch_before.log");
    return ("the 11.2 log of the rows scenario as sequence " . ($first - 1) . " ($path)", $path);
}, must_fail => 1, whole => 1, only_real => 1);

# ---- Running them ----------------------------------------------------------------------------

# Does the error name the file and a position in it: an offset, a byte, a block by its number, an
# RBA, or one of the two header blocks by name?
sub names_file_and_position {
    my ($text, @files) = @_;
    my %names = map { ($_ => 1, (m{([^/]+)\z})[0] => 1) } @files;
    my $file = grep { index($text, $_) >= 0 } keys %names;
    my $position = $text =~ /\b(?:offset|byte|block)\s+(?:0x)?[0-9a-f]+\b|\bRBA\b|\b(?:file|redo) header\b/i;
    return ($file, $position);
}

my %summary;
for my $source (@sources) {
    for my $c (@cases) {
        next if $c->{only_real} && !$source->{real};
        next if $c->{written} && $source->{real};
        my $name = "$source->{name}: $c->{name}";
        next if defined $only && $name !~ /$only/;
        (my $slug = $name) =~ s/[^A-Za-z0-9.]+/-/g;
        my $clean = clean_changes($source);
        my $case = "$dir/$slug";
        File::Path::remove_tree($case);
        File::Path::make_path($case);
        my @logs = @{ $source->{logs} };
        my ($what, @extra);
        if ($c->{written}) {
            my ($rc, undef, $err) = run_program($writer, '--scenario', 'rows', '--sequence', 11, @{ $c->{written} },
                                                $source->{name} eq '19c' ? ('--compat', '0x13000000', '--con-id', 3) : (),
                                                '--out', "$case/arch_11.log");
            die "writer: $err" if $rc;
            @logs = ("$case/arch_11.log");
            $what = "written with @{ $c->{written} }";
        } elsif ($c->{whole}) {
            ($what, @extra) = $c->{edit}->(undef, $case, $source);
        } else {
            (my $base = $logs[0]) =~ s{.*/}{};
            my $log = read_log($logs[0]);
            $what = $c->{edit}->($log, $case, $source);
            $logs[0] = write_log($log, "$case/$base");
        }
        push @logs, @extra;
        my ($rc, $out, $err, $signal) = mine($source, $case, @logs);
        my ($first) = grep { /\S/ } split /\n/, $err;
        $first //= '';
        my ($outcome, $ok, $why);
        if (!defined $rc) {
            ($outcome, $ok, $why) = ($signal eq 'timeout' ? 'hung' : "killed by signal $signal", 0, 'no clean end');
        } elsif ($rc == 0) {
            my $r = eval { plog_changes($dump, "$case/mined.plog") };
            if (!$r) {
                ($outcome, $ok, $why) = ('exit 0, unreadable PLOG', 0, $@);
            } else {
                my @diff = compare_changes($r->{committed}, $clean);
                if ($c->{must_fail}) {
                    ($outcome, $ok, $why) = ('exit 0', 0, 'logs of two databases accepted');
                } elsif (@diff && $c->{undetectable}) {
                    my ($check) = run_program($dump, '--check', "$case/mined.plog");
                    ($outcome, $ok, $why) = ('exit 0, changes differ (undetectable damage)', $check == 0,
                                             $check ? 'the PLOG breaks its format' : undef);
                } elsif (@diff) {
                    my $first_diff = length $diff[0] > 200 ? substr($diff[0], 0, 200) . '...' : $diff[0];
                    ($outcome, $ok, $why) = ('exit 0, changes differ', 0,
                                             scalar(@diff) . " differences, first: $first_diff");
                } else {
                    ($outcome, $ok) = ('exit 0, same changes', 1);
                }
            }
        } else {
            # The error must name the damaged log (any of them when the damage is the set of logs).
            my ($file, $position) = names_file_and_position($err, $c->{whole} || $c->{written} ? @logs : $logs[0]);
            my @plogs = glob "$case/*.plog";
            my @complete = grep { (run_program($dump, '--check', $_))[0] == 0 } @plogs;
            $outcome = "exit $rc";
            # Logs of two databases are wrong as a whole: naming the file is enough.
            $position ||= $c->{must_fail};
            $ok = $file && $position && !@complete;
            $why = join '; ', (!$file ? 'the error does not name the damaged log' : ()),
                              (!$position ? 'the error names no position' : ()),
                              (@complete ? 'a PLOG reads as complete: ' . join(', ', map { m{([^/]+)\z} } @complete) : ());
        }
        $summary{ $ok ? 'pass' : 'fail' }++;
        ok($ok, "$name: $outcome") or diag(join "\n", "  damage: $what", "  exit: " . ($rc // 'none'),
                                             "  error: $first", $why ? "  wrong: $why" : ());
        note("  damage: $what; $outcome; $first") if $ok;
    }
}
diag(sprintf '%d cases as they should end, %d not (seed %d)', $summary{pass} // 0, $summary{fail} // 0, $seed);

done_testing;
