package Orvane::Tessmark::Mine;
# Mining redo logs of one or more redo threads into one PLOG file through the mine engine: the
# engine state is created in the order the engine needs it (debug level, parser state, one reader
# state per thread, dictionary, PLOG, SCN settings); the logs of each thread are read one after
# another in sequence order, and the units of all threads are handed to the parser merged in SCN
# order. Then the PLOG is closed with its footer.
use strict;
use warnings;

use Carp ();
use Time::HiRes ();

use Orvane::Tessmark::Host;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::RedoReader;

our $VERSION = '0.01';

# The largest SCN: no stop position.
use constant NO_STOP_SCN => '18446744073709551615';

# Whether a memory limit is in force in the engine (set by an earlier run).
my $memory_limit_set = 0;

# Seconds between two progress lines of a long run.
our $PROGRESS_SECONDS = 10;

# Units handed to the parser between two looks at the clock.
use constant PROGRESS_CHECK_UNITS => 64;

# The out values of mine_statistics_Perl, in order.
my @STATISTICS = qw(open_transactions inserts updates deletes other_rows ddls starts commits rollbacks
                    savepoint_rollbacks audits entries);

# The engine's counters now: a hash of the names above.
sub engine_statistics {
    my %s;
    @s{@STATISTICS} = Orvane::Tessmark::MineEngine::mine_statistics_Perl();
    return \%s;
}

# mine(%options): plog (required), logs (array reference, required), plog_seq (1),
# mine_id ('tessmark'), dict_db (a mirror database to load the dictionary from), schema and
# prefix (of the mirror tables), loop_prevention (0), sequence and thread (see plan_threads),
# debug_level (0), chunk_size, on_progress (called every $PROGRESS_SECONDS seconds with a hash
# of logs, bytes, seconds, mb_per_s and open_transactions).
# Returns { logs, records, units, bytes, seconds, threads, written, open_transactions, commits,
# rollbacks, init_complete, plog_bytes, dictionary }. Engine failures die with their error object.
sub mine {
    my (%o) = @_;
    Carp::croak('mine: plog is required') unless defined $o{plog};
    Carp::croak('mine: logs are required') unless $o{logs} && @{ $o{logs} };
    my $plog_seq = $o{plog_seq} // 1;
    my @threads = plan_threads(logs => $o{logs}, sequence => $o{sequence}, thread => $o{thread});

    Orvane::Tessmark::Host::reset_mine_counts();
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level($o{debug_level} // 0);
    # The engine's memory limit in MB (setting MINE_MEMORY_LIMIT_MB; none when unset or 0): going
    # over it is a fatal report, so a long transaction must spill (the _MINE_LCRLIST_SPILL_*
    # settings) to stay under it.
    my $limit = Settings::show_variable_C('MINE_MEMORY_LIMIT_MB') // 0;
    die "MINE_MEMORY_LIMIT_MB expects a whole number of MB, not '$limit'\n" unless $limit =~ /\A[0-9]{1,9}\z/;
    # (Set only when asked for or when an earlier run of this process set one: the engine says so
    # on its console each time.)
    Orvane::Tessmark::MineEngine::mine_set_memory_limit_Perl($limit) if $limit > 0 || $memory_limit_set;
    $memory_limit_set = $limit > 0;
    my $parser = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(
        0,                              # is_query_mode
        0,                              # is_lob_enabled
        $o{loop_prevention} ? 1 : 0,    # do_apply_loop_prevention
        0,                              # is_unicode_db
        0,                              # mine_skip_unneeded_changes
        0,                              # lob_assembly_size
        0, 0, '',                       # data pump skipping: off
        0,                              # plog_cache_dict
        0);                             # disable_iot
    # One reader state per thread, the lowest thread first (the footer is written with it).
    $_->{reader} = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($parser) for @threads;

    my %result = (logs => 0, records => 0, units => 0, bytes => 0);
    if (defined $o{dict_db}) {
        require Orvane::Tessmark::Dictionary;
        die "No dictionary mirror database $o{dict_db}\n" unless -f $o{dict_db};
        my $dbh = Orvane::Tessmark::Dictionary::open_mirror($o{dict_db});
        my $loaded = eval {
            Orvane::Tessmark::Dictionary::load($dbh, reader => $threads[0]{reader}, schema => $o{schema},
                                               prefix => $o{prefix});
        };
        my $error = $@;
        $dbh->disconnect;
        die $error unless $loaded;
        $result{dictionary} = $loaded;
    }

    my $before = engine_statistics();
    Orvane::Tessmark::MineEngine::mine_parser_open_plog($parser, $o{plog}, $plog_seq, $o{mine_id} // 'tessmark');
    my $ok = eval {
        Orvane::Tessmark::MineEngine::mine_Perl_clear_mine_structs_new_plog($parser, $plog_seq, 0);
        for my $t (@threads) {
            Orvane::Tessmark::MineEngine::mine_Perl_clear_mine_structs_new_plog_per_thread($t->{reader}, $plog_seq);
            # From the start of the first log: nothing is skipped, everything is written.
            Orvane::Tessmark::MineEngine::mine_Perl_sets_C_last_scn($t->{reader}, '0');
            Orvane::Tessmark::MineEngine::mine_Perl_sets_C_next_scn($t->{reader}, '0', 1);
        }
        Orvane::Tessmark::MineEngine::set_stop_SCN(NO_STOP_SCN, '0');
        _mine_threads($parser, \@threads, \%o, \%result);
        1;
    };
    my $error = $@;
    # The PLOG is closed (footer written) also after a failure, so that what was mined is readable;
    # the first error is the one reported.
    my $closed = eval { Orvane::Tessmark::MineEngine::mine_parser_close_plog($parser); 1 };
    die $error unless $ok;
    die $@ unless $closed;

    my $after = engine_statistics();
    $result{open_transactions} = $after->{open_transactions};
    $result{written} = { map { $_ => $after->{$_} - $before->{$_} } grep { $_ ne 'open_transactions' } @STATISTICS };
    $result{threads} = [
        map { { thread => $_->{thread}, logs => $_->{logs_done}, records => $_->{records}, bytes => $_->{bytes},
                sequences => [map { $_->{sequence} } @{ $_->{logs} }] } } @threads
    ];
    my $counts = Orvane::Tessmark::Host::mine_counts();
    @result{qw(commits rollbacks init_complete)} = @$counts{qw(commits rollbacks init_complete)};
    $result{plog_bytes} = -s $o{plog};
    return \%result;
}

# Which logs belong to which redo thread, and in what order they are read. plan_threads(logs =>
# [FILE, ...], sequence => N, thread => T) returns one hash per thread, ascending by thread:
# { thread, logs => [{ file, sequence }, ...] }.
# - With a sequence: the logs are consecutive logs of one thread (T, default 1) in the order
#   given, the first of sequence N; nothing is read from them here.
# - Without: each log's thread and sequence come from its redo header; the logs of a thread are
#   read in sequence order and must follow one another without a gap. A thread T given says
#   which thread every log must be of.
# Dies with a line that names the file and the problem.
sub plan_threads {
    my (%arg) = @_;
    my @files = @{ $arg{logs} };
    if (defined $arg{sequence}) {
        my $i = 0;
        return { thread => $arg{thread} // 1, logs => [map { { file => $_, sequence => $arg{sequence} + $i++ } } @files] };
    }
    my %by_thread;
    for my $file (@files) {
        my $h = Orvane::Tessmark::RedoReader::log_header($file);
        die "$file: a log of redo thread $h->{thread}, not $arg{thread}\n" if defined $arg{thread} && $h->{thread} != $arg{thread};
        push @{ $by_thread{ $h->{thread} } }, { file => $file, sequence => $h->{sequence} };
    }
    my @threads;
    for my $thread (sort { $a <=> $b } keys %by_thread) {
        my @logs = sort { $a->{sequence} <=> $b->{sequence} } @{ $by_thread{$thread} };
        for my $i (1 .. $#logs) {
            my ($prev, $log) = @logs[$i - 1, $i];
            die "$prev->{file} and $log->{file} are both sequence $log->{sequence} of redo thread $thread\n"
                if $log->{sequence} == $prev->{sequence};
            die "redo thread $thread: no log of sequence " . ($prev->{sequence} + 1) .
                " between $prev->{file} and $log->{file}\n" if $log->{sequence} != $prev->{sequence} + 1;
        }
        push @threads, { thread => $thread, logs => \@logs };
    }
    return @threads;
}

# The reading position of the thread after a log. An engine built without the SCN limits says
# so (fatal -6126); mining from the start of the logs needs nothing from it, so that one report
# is let through once and the call is left out from then on.
my $update_scns_available = 1;

sub _update_SCNs {
    my ($reader) = @_;
    return unless $update_scns_available;
    return if eval { Orvane::Tessmark::MineEngine::mine_update_SCNs_in_status($reader); 1 };
    my $error = $@;
    die $error unless ref $error && $error->isa('Orvane::Tessmark::Error') && ($error->number // 0) == -6126;
    $update_scns_available = 0;
    return;
}

# Decimal SCN texts compared without leaving 64 bits: the shorter text is the smaller number.
sub _scn_before {
    my ($x, $y) = @_;
    return length $x < length $y || (length $x == length $y && $x lt $y);
}

# Opens the thread's next log unless one is open; false when its last log has ended.
sub _open_log {
    my ($t, $o) = @_;
    return 1 if $t->{log};
    my $next = $t->{logs}[ $t->{next_log}++ ];
    if (!$next) {
        $t->{done} = 1;
        return 0;
    }
    $t->{log} = Orvane::Tessmark::RedoReader->new(
        reader   => $t->{reader},
        file     => $next->{file},
        sequence => $next->{sequence},
        thread   => $t->{thread},
        ($o->{chunk_size} ? (chunk_size => $o->{chunk_size}) : ()),
        progress_mb => 0,
    );
    return 1;
}

# The thread's current log has given its last unit: close it, keep the thread's reading position
# and count it. A log that stopped before its end fails the run.
sub _close_log {
    my ($t, $result) = @_;
    my $summary = $t->{log}->close_log;
    $t->{log} = undef;
    _update_SCNs($t->{reader});
    die "$summary->{file}: the log stops before its end ($summary->{end}" .
        (defined $summary->{stopped_at} ? " at offset $summary->{stopped_at}" : '') . ")\n"
        unless $summary->{end_status} == Orvane::Tessmark::RedoReader::RB_END_OF_LOG();
    $t->{logs_done}++;
    $t->{records} += $summary->{records};
    $t->{bytes} += $summary->{bytes};
    $result->{logs}++;
    $result->{records} += $summary->{records};
    $result->{bytes} += $summary->{bytes};
    return;
}

# The next unit of a thread becomes its head: from its current log, or from its next log when
# the current one has ended. A thread whose last log has ended is done.
sub _next_head {
    my ($t, $o, $result) = @_;
    while (!$t->{done} && _open_log($t, $o)) {
        my ($unit, $info) = $t->{log}->next_unit;
        if (defined $unit) {
            $t->{head} = [$unit, $info];
            return;
        }
        _close_log($t, $result);
    }
    return;
}

# Hands the units of all threads to the parser: a unit without an SCN (the header units) at
# once, else the unit with the lowest SCN, of the lowest thread on a tie. Every unit taken from
# a reader is freed, also when the run fails.
sub _mine_threads {
    my ($parser, $threads, $o, $result) = @_;
    my $started = Time::HiRes::time();
    my $next_progress = $started + $PROGRESS_SECONDS;
    my $until_check = PROGRESS_CHECK_UNITS;
    @$_{qw(next_log logs_done records bytes done log head)} = (0, 0, 0, 0, 0, undef, undef) for @$threads;

    # Every PROGRESS_CHECK_UNITS units: the memory limit, and a progress line when one is due.
    my $check = sub {
        # The engine counts its memory but leaves enforcing the limit to its host.
        Orvane::Tessmark::MineEngine::malloc_check_Perl(0);
        return unless $o->{on_progress};
        my $now = Time::HiRes::time();
        return if $now < $next_progress;
        $next_progress = $now + $PROGRESS_SECONDS;
        my $bytes = $result->{bytes};
        $bytes += $_->{log}->summary->{bytes} for grep { $_->{log} } @$threads;
        my $seconds = $now - $started;
        $o->{on_progress}->({ logs => $result->{logs}, bytes => $bytes, seconds => $seconds,
                              mb_per_s => $seconds > 0 ? $bytes / 1e6 / $seconds : 0,
                              open_transactions => engine_statistics()->{open_transactions} });
    };

    my $ok = eval {
        if (@$threads == 1) {
            # One thread: nothing to merge, the engine mines a run of units per call.
            my $t = $threads->[0];
            while (_open_log($t, $o)) {
                while (my $n = $t->{log}->mine_units($parser, PROGRESS_CHECK_UNITS)) {
                    $result->{units} += $n;
                    $check->();
                }
                _close_log($t, $result);
            }
            return 1;
        }
        while (1) {
            my $pick;
            for my $t (@$threads) {
                _next_head($t, $o, $result) unless $t->{head} || $t->{done};
                next unless $t->{head};
                my $scn = $t->{head}[1]{scn};
                if ($scn eq '0') {
                    $pick = $t;
                    last;
                }
                $pick = $t if !$pick || _scn_before($scn, $pick->{head}[1]{scn});
            }
            last unless $pick;

            my ($unit, $info) = @{ $pick->{head} };
            $pick->{head} = undef;
            my $parsed = eval {
                if ($info->{is_parse}) {
                    Orvane::Tessmark::MineEngine::mine_redo_block($parser, $unit, $pick->{reader}, $info->{is_output});
                } else {
                    Orvane::Tessmark::MineEngine::mine_redo_block_nonparse($parser, $unit, $pick->{reader},
                                                                         $info->{is_output});
                }
                1;
            };
            my $error = $@;
            Orvane::Tessmark::MineEngine::mine_free_redo_block($unit);
            die $error unless $parsed;
            $result->{units}++;

            next if --$until_check > 0;
            $until_check = PROGRESS_CHECK_UNITS;
            $check->();
        }
        1;
    };
    my $error = $@;
    for my $t (@$threads) {
        eval { Orvane::Tessmark::MineEngine::mine_free_redo_block($t->{head}[0]) } if $t->{head};
        eval { $t->{log}->close_log } if $t->{log};
        @$t{qw(head log)} = (undef, undef);
    }
    die $error unless $ok;
    $result->{seconds} = Time::HiRes::time() - $started;
    return;
}

1;

__END__

=head1 NAME

Orvane::Tessmark::Mine - mine redo logs of one or more threads into a PLOG file

=head1 SYNOPSIS

    use Orvane::Tessmark::Host;
    use Orvane::Tessmark::Mine;

    my $r = Orvane::Tessmark::Mine::mine(
        plog => 'out_1.plog', logs => ['arch1_7.log', 'arch1_8.log', 'arch2_3.log'],
        dict_db => 'mirror.db', loop_prevention => 1);
    print "$r->{records} records, $r->{commits} committed, $r->{written}{inserts} inserts\n";

=head1 DESCRIPTION

C<mine(%options)> sorts the logs into redo threads (C<plan_threads>), sets the debug level,
creates the parser state (with the loop prevention asked for) and one reader state per thread,
lowest thread first, loads the dictionary from the mirror database when C<dict_db> is given
(L<Orvane::Tessmark::Dictionary>), opens the PLOG, starts its LCR numbering per thread, mines
from the start of the first log of each thread (last and next SCN 0, no stop SCN) and closes the
PLOG with its footer however the run ends.

Each thread reads its logs one after another in sequence order with an
L<Orvane::Tessmark::RedoReader> and keeps its next unit at hand. Of these heads, a unit without an
SCN (the file and redo header units) goes to the parser at once; otherwise the unit with the
lowest SCN goes, of the lowest thread when SCNs are equal. A unit goes to C<mine_redo_block> (or
C<mine_redo_block_nonparse> when the reader says it is not parsed) with its thread's reader state
and its output flag, and is freed afterwards; after a failure the heads still held are freed and
the open logs closed. A log that does not end as its file header says is an error. After each log
the thread's SCN status is updated (C<mine_update_SCNs_in_status>).

C<on_progress>, when given, is called every C<$PROGRESS_SECONDS> seconds with C<logs> (done),
C<bytes> (of redo read, the logs being read included), C<seconds>, C<mb_per_s> (MB of
1,000,000 bytes) and C<open_transactions>.

The result: C<logs>, C<records>, C<units>, C<bytes> (of redo read), C<seconds>; C<threads>, one
hash per thread (C<thread>, C<logs>, C<sequences>, C<records>, C<bytes>); C<written>, the entries
the engine wrote to the PLOG in this run (C<inserts>, C<updates>, C<deletes>, C<other_rows>,
C<ddls>, C<starts>, C<commits>, C<rollbacks>, C<savepoint_rollbacks>, C<audits>, C<entries>);
C<open_transactions> at the end; C<commits>, C<rollbacks> and C<init_complete> (from the host's
counters); C<plog_bytes>; and C<dictionary> (what L<Orvane::Tessmark::Dictionary/load> returned)
when one was loaded.

C<plan_threads(logs =E<gt> [...], sequence =E<gt> N, thread =E<gt> T)> returns the threads and
their logs in reading order. With C<sequence>, the logs are consecutive logs of thread T (default
1) in the order given, the first of sequence N. Without, thread and sequence come from each log's
redo header (L<Orvane::Tessmark::RedoReader/log_header>); a thread's logs are sorted by sequence
and must not leave a gap; a given C<thread> must be every log's.

C<engine_statistics()> returns the engine's counters now (C<mine_statistics_Perl>).

=cut
