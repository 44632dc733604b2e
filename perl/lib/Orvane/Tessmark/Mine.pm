package Orvane::Tessmark::Mine;
# Mining redo logs of one or more redo threads into one PLOG file through the mine engine: the
# engine state is created in the order the engine needs it (debug level, parser state, one reader
# state per thread, dictionary, PLOG, SCN settings); the logs of each thread are read one after
# another in sequence order, and the units of all threads are handed to the parser merged in SCN
# order. Then the PLOG is closed with its footer.
use strict;
use warnings;

use Carp ();
use IO::Handle ();
use Time::HiRes ();

use Orvane::Tessmark::Host;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::RedoReader;

our $VERSION = '0.01';

# The largest SCN: no stop position.
use constant NO_STOP_SCN => Orvane::Tessmark::RedoReader::NO_STOP_SCN;
# The highest redo thread whose entries a PLOG can carry (an entry's thread is its number / 10,000,000,
# and the apply side places threads up to 254).
use constant MAX_REDO_THREAD => 254;

# The next SCN an online log carries while it is the current log.
use constant ONLINE_NEXT_SCN => '281474976710655';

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

# mine(%options): plog (required; with %s in its name, the PLOG sequence goes there), logs (array
# reference, required), plog_seq (1), mine_id ('tessmark'), dict_db (a mirror database to load the
# dictionary from), schema and prefix (of the mirror tables), loop_prevention (0), sequence and
# thread (see plan_threads), debug_level (0), chunk_size, container_id (the container, that is the
# pluggable database, whose changes are mined; default: the one the dictionary snapshot names, or
# none), cache_dict (1: names written only at their first use in each PLOG, feature bit 0),
# lwn_reorder (0 off, 1 on, 2 by the log's
# compatibility version: the default), stop_scn (stop before the first record beyond it),
# state (the restart state file: resumed from when it exists, written after every PLOG),
# plog_size_mb and plog_transactions (start the next PLOG once one is this large or holds this
# many commits), cut_rba ({ thread => 'SEQ.BLOCK.OFFSET[.SUB]' }: the first PLOG ends with the
# entry of exactly that redo position in each thread given; see LIMITS in the POD), on_progress (called every
# $PROGRESS_SECONDS seconds with a hash of logs, bytes, seconds, mb_per_s and open_transactions),
# overwrite (PLOGs that exist may be replaced), protect (further files the run reads or writes,
# which a PLOG must not replace).
# Returns { logs, records, units, bytes, seconds, threads, written, open_transactions, commits,
# rollbacks, init_complete, plog_bytes, plogs, stopped, resumed, dictionary, unknown_object_changes,
# last_unknown_object, warnings }. Engine failures die with their error object; so do inputs that
# are refused (see INPUTS in the POD) before anything is written.
sub mine {
    my (%o) = @_;
    Carp::croak('mine: plog is required') unless defined $o{plog};
    Carp::croak('mine: logs are required') unless $o{logs} && @{ $o{logs} };
    my $cuts = _parse_cuts($o{cut_rba});
    my $switching = $o{plog_size_mb} || $o{plog_transactions} || %$cuts;
    die "mine: writing several PLOGs needs %s in the PLOG name (for the PLOG sequence)\n"
        if $switching && $o{plog} !~ /%s/;
    die "mine: a cut at redo positions cannot be combined with a restart state file\n" if %$cuts && defined $o{state};
    die "mine: container_id is a whole number below 65536, not '$o{container_id}'\n"
        if defined $o{container_id} && ($o{container_id} !~ /\A[0-9]{1,5}\z/ || $o{container_id} > 65535);
    die "mine: lwn_reorder is 0, 1 or 2, not '$o{lwn_reorder}'\n"
        if defined $o{lwn_reorder} && $o{lwn_reorder} !~ /\A[012]\z/;
    die "mine: the stop SCN must be a decimal SCN, not '$o{stop_scn}'\n"
        if defined $o{stop_scn} && !_is_scn($o{stop_scn});
    my $mine_id = $o{mine_id} // 'tessmark';
    # What this run reads must not be what it writes, and every log must be a log of one database.
    my $inputs = _inputs(\%o);
    my @threads = plan_threads(logs => $o{logs}, sequence => $o{sequence}, thread => $o{thread});
    my $database = check_logs(\@threads, sequence => $o{sequence});
    for my $thread (keys %$cuts) {
        die "mine: no logs of redo thread $thread to cut\n" unless grep { $_->{thread} == $thread } @threads;
    }

    # A restart: each thread goes on from the log that holds the oldest SCN it still needs.
    my $state = defined $o{state} && -e $o{state} ? read_state($o{state}) : undef;
    my $plog_seq = $o{plog_seq} // 1;
    my @history;    # the PLOGs a later restart may have to mine again: { seq, end_scn, start }
    my @replay;     # those this run mines again before its first new PLOG
    if ($state) {
        die "$o{state}: written by mine $state->{mine_id}, not $mine_id\n" if $state->{mine_id} ne $mine_id;
        $plog_seq = $state->{next_plog_seq};
        @history = @{ $state->{plogs} };
        @replay = @history;
        my %start = map { $_->{thread} => $_ } @{ $state->{threads} };
        if (@replay) {
            $plog_seq = $replay[0]{seq};
            %start = %{ $replay[0]{start} };
        }
        _resume_threads(\@threads, \%start, $o{state});
    }

    Orvane::Tessmark::Host::reset_mine_counts();
    my ($before_unknown) = Orvane::Tessmark::MineEngine::mine_unknown_objects_Perl();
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
        $o{cache_dict} ? 1 : 0,         # plog_cache_dict
        0);                             # disable_iot
    # One reader state per thread, the lowest thread first (the footer is written with it).
    for my $t (@threads) {
        $t->{reader} = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($parser);
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_lwn_reorder($t->{reader}, $o{lwn_reorder} // 2);
    }

    my %result = (logs => 0, records => 0, units => 0, bytes => 0, plogs => [], stopped => 0,
                  resumed => $state ? 1 : 0, mined_again => scalar @replay);
    if (defined $o{dict_db}) {
        require Orvane::Tessmark::Dictionary;
        die "No dictionary mirror database $o{dict_db}\n" unless -e $o{dict_db};
        my $dbh = Orvane::Tessmark::Dictionary::open_mirror($o{dict_db});
        my $info;
        my $loaded = eval {
            # A snapshot's mirror holds no mirror schema: its system tables are not paired, and
            # the dictionary is not kept up to date from the redo.
            $info = Orvane::Tessmark::Dictionary::mirror_info($dbh);
            check_dictionary_database($o{dict_db}, Orvane::Tessmark::Dictionary::mirror_database($dbh), $info,
                                      $database);
            my $snapshot = ($info->{source} // '') eq 'snapshot';
            Orvane::Tessmark::Dictionary::load($dbh, reader => $threads[0]{reader}, schema => $o{schema},
                                               prefix => $o{prefix}, $snapshot ? (pair => 0) : ());
        };
        my $error = $@;
        $dbh->disconnect;
        die $error unless $loaded;
        $result{dictionary} = $loaded;
        # The dictionary of a pluggable database: only that container's changes are mined.
        $result{container_id} = $info->{container_id} // 0;
    }
    $result{container_id} = $o{container_id} if defined $o{container_id};
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_container_id($parser, $result{container_id} // 0);

    # Where reading starts: from the restart point, or from the start of the first logs (nothing
    # skipped, everything written).
    for my $t (@threads) {
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_last_scn($t->{reader}, $t->{last_scn} // '0');
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_next_scn($t->{reader}, $t->{next_scn} // '0', 1);
    }
    my $stop_scn = $o{stop_scn} // NO_STOP_SCN;
    Orvane::Tessmark::MineEngine::set_stop_SCN($stop_scn, '0');
    # RBA tags let the engine tell which redo positions each PLOG holds.
    my $rba_tags = $switching || defined $o{state} ? 1 : 0;

    my $before;    # the engine's counters when the first new PLOG opened
    my $started = Time::HiRes::time();
    @$_{qw(next_log logs_done records bytes done log head stopped)} = (0, 0, 0, 0, 0, undef, undef, 0) for @threads;
    $_->{read} = [] for @threads;    # the sequences of the logs read, in order
    my $run = { started => $started, next_progress => $started + $PROGRESS_SECONDS };
    my $first = 1;
    while (1) {
        # A PLOG mined again to number its entries as they were numbered before goes to a scratch
        # file and ends where it ended then.
        my $again = @replay && $replay[0]{seq} == $plog_seq ? shift @replay : undef;
        my $file = $again ? "$o{state}.again.plog" : plog_file_name($o{plog}, $plog_seq);
        my $plog_stop = $again ? $again->{end_scn} : $stop_scn;
        Orvane::Tessmark::MineEngine::set_stop_SCN($plog_stop, '0') if $again;
        $_->{until_sequence} = $again ? $again->{done}{ $_->{thread} } : undef for @threads;
        # Where this PLOG starts, for a restart that has to mine it again.
        my %start = !defined $o{state} ? () : map {
            $_->{thread} => { last_scn => $_->{last_scn} // '0', next_scn => $_->{next_scn} // '0',
                              sequence => _restart_sequence($_) } } @threads;
        # A PLOG is never written over an input, nor over a PLOG that exists, unless asked for:
        # the scratch file of a PLOG mined again is this run's own, and so is the PLOG a killed
        # run was writing (the one the state file says comes next, under its own name).
        my $may_overwrite = $o{overwrite} || $again
            || ($state && $plog_seq == $state->{next_plog_seq} && $o{plog} =~ /%s/);
        my $finished = $state && ($plog_seq < $state->{next_plog_seq} || $o{plog} !~ /%s/);
        my $claimed = eval {
            _check_plog_file($file, $inputs, $may_overwrite, $again,
                             $finished ? "a PLOG of the restart state $o{state} (a PLOG name with %s keeps each PLOG in its own file)" : undef);
            1;
        };
        if (!$claimed) {
            my $error = $@;
            _release_threads(\@threads);
            die $error;
        }
        my $plog_before = engine_statistics();
        if (!$again && !$before) {
            # What PLOGs mined again wrote is not this run's.
            $before = $plog_before;
            Orvane::Tessmark::Host::reset_mine_counts();
        }
        Orvane::Tessmark::MineEngine::mine_parser_open_plog($parser, $file, $plog_seq, $mine_id);
        my ($reason, $end_scn);
        my $ok = eval {
            Orvane::Tessmark::MineEngine::mine_Perl_clear_mine_structs_new_plog($parser, $plog_seq, $rba_tags);
            for my $t (@threads) {
                Orvane::Tessmark::MineEngine::mine_Perl_clear_mine_structs_new_plog_per_thread($t->{reader}, $plog_seq);
                my @max = $first && $cuts->{ $t->{thread} } ? (1, @{ $cuts->{ $t->{thread} } }) : (0, 0, 0, 0, 0);
                Orvane::Tessmark::MineEngine::mine_Perl_mine_structs_new_plog_RBA_per_thread(
                    $t->{reader}, $t->{rba_max} ? (1, @{ $t->{rba_max} }) : (0, 0, 0, 0, 0), @max);
            }
            my %plog = (file => $file, parser => $parser, commits_before => $plog_before->{commits},
                        size_mb => $again ? undef : $o{plog_size_mb},
                        transactions => $again ? undef : $o{plog_transactions},
                        cut => $first && %$cuts ? $cuts : undef);
            $reason = _mine_plog($parser, \@threads, \%o, \%result, $run, \%plog, $plog_stop);
            $end_scn = $plog{end_scn};
            1;
        };
        my $error = $@;
        # A finished PLOG is closed with its footer. After a failure, or when the footer itself
        # cannot be written, it is closed with the abort marker in place of the footer: what was
        # mined stays readable, but no reader (the apply side, a check, a restart) takes it for a
        # finished PLOG. (When even the marker cannot be written, the file has no end at all and
        # reads as incomplete.) The first error is the one reported.
        my $closed = $ok && eval { Orvane::Tessmark::MineEngine::mine_parser_close_plog($parser); 1 };
        if (!$closed) {
            $error = $@ if $ok;
            eval { Orvane::Tessmark::MineEngine::mine_parser_abort_plog($parser, _abort_reason($error)) };
            _release_threads(\@threads);
            # Nothing more is read with these reader states: what LWN ordering holds goes too.
            eval { Orvane::Tessmark::MineEngine::mine_discard_LWN_queue_Perl($_->{reader}) } for @threads;
            die $error;
        }
        if ($again) {
            unlink $file;
            my $none_open = engine_statistics()->{open_transactions} == 0;
            _update_SCNs($_->{reader}) for @threads;
            for my $t (@threads) {
                my ($last, $next) = _restart_point($t, $none_open);
                @$t{qw(last_scn next_scn)} = ("$last", "$next");
            }
            $plog_seq++;
            Orvane::Tessmark::MineEngine::set_stop_SCN($stop_scn, '0');
            _resume_stopped(\@threads);
            for my $t (grep { defined $_->{until_sequence} } @threads) {
                $t->{done} = 0;
                $t->{until_sequence} = undef;
            }
            next;
        }
        my $plog_after = engine_statistics();
        my %done = (seq => $plog_seq, file => $file, bytes => -s $file, end => $reason,
                    commits => $plog_after->{commits} - $plog_before->{commits}, threads => {});
        my $none_open = $plog_after->{open_transactions} == 0;
        for my $t (@threads) {
            _update_SCNs($t->{reader});
            my ($last, $next, $next_read) = _restart_point($t, $none_open);
            my @range = Orvane::Tessmark::MineEngine::mine_Perl_mine_structs_get_RBA_parsed_limits($t->{reader});
            @$t{qw(last_scn next_scn)} = ("$last", "$next");
            $t->{rba_max} = [@range[4 .. 7]] if $range[4];
            $done{threads}{ $t->{thread} } = { last_scn => "$last", next_scn => "$next", next_scn_read => "$next_read",
                                               rba_min => $range[0] ? rba_text(@range[0 .. 3]) : undef,
                                               rba_max => $range[4] ? rba_text(@range[4 .. 7]) : undef };
        }
        push @{ $result{plogs} }, \%done;
        # A PLOG cut at redo positions does not end at an SCN: the restart point stays where it was.
        if (defined $o{state} && $reason ne 'cut') {
            # Where this PLOG ended: its stop SCN, or the last SCN mined when the logs ended.
            if ($reason eq 'stop') {
                $end_scn = $stop_scn;
            } elsif (!defined $end_scn) {
                $end_scn = '0';
                for (@threads) { $end_scn = $_->{mined_scn} if _scn_before($end_scn, $_->{mined_scn}) }
            }
            # Threads whose logs were all read end there, whatever the SCN.
            my %done = map { $_->{thread} => $_->{logs}[-1]{sequence} } grep { $_->{done} } @threads;
            push @history, { seq => $plog_seq, end_scn => $end_scn, start => \%start, done => \%done };
            my @restart = map { _thread_state($_, $plog_seq) } @threads;
            @history = _history_needed(\@history, \@restart);
            _sync_file($file);
            write_state($o{state}, { mine_id => $mine_id, next_plog_seq => $plog_seq + 1, threads => \@restart,
                                     plogs => \@history });
        }
        $first = 0;
        if ($reason eq 'switch' || $reason eq 'cut') {
            $plog_seq++;
            Orvane::Tessmark::MineEngine::set_stop_SCN($stop_scn, '0');
            _resume_stopped(\@threads);
            next;
        }
        $result{stopped} = $reason eq 'stop' ? 1 : 0;
        $result{stop_scn} = $stop_scn if $result{stopped};
        last;
    }
    # Logs stopped at the stop SCN count with what was read of them.
    for my $t (grep { $_->{log} } @threads) {
        my $s = $t->{log}->summary;
        $t->{$_} += $s->{$_}, $result{$_} += $s->{$_} for qw(records bytes);
        $result{logs}++;
    }
    _release_threads(\@threads);
    $result{seconds} = Time::HiRes::time() - $started;

    my $after = engine_statistics();
    $result{open_transactions} = $after->{open_transactions};
    $result{written} = { map { $_ => $after->{$_} - $before->{$_} } grep { $_ ne 'open_transactions' } @STATISTICS };
    $result{threads} = [
        map { { thread => $_->{thread}, logs => scalar @{ $_->{read} }, records => $_->{records}, bytes => $_->{bytes},
                sequences => [@{ $_->{read} }], last_scn => $_->{last_scn},
                next_scn => $_->{next_scn} } } @threads
    ];
    my $counts = Orvane::Tessmark::Host::mine_counts();
    @result{qw(commits rollbacks init_complete)} = @$counts{qw(commits rollbacks init_complete)};
    # Row changes left out because their object is not in the dictionary: when nothing else was
    # written, the run says so (a dictionary of another database, or none at all).
    my ($unknown, $last_unknown) = Orvane::Tessmark::MineEngine::mine_unknown_objects_Perl();
    $result{unknown_object_changes} = $unknown - $before_unknown;
    $result{last_unknown_object} = $last_unknown;
    my $rows = 0;
    $rows += $result{written}{$_} for qw(inserts updates deletes other_rows);
    $result{warnings} = [];
    push @{ $result{warnings} }, "no row change was written: the $result{unknown_object_changes} row change"
        . ($result{unknown_object_changes} == 1 ? ' was of an object' : 's were of objects')
        . " not in the dictionary (the last of object id $last_unknown)"
        . (defined $o{dict_db} ? "; is $o{dict_db} the dictionary of the database these logs are of?" : '; no dictionary was loaded (--dict-db)')
        if $rows == 0 && $result{unknown_object_changes} > 0;
    $result{plog_bytes} = 0;
    $result{plog_bytes} += $_->{bytes} for @{ $result{plogs} };
    $result{plog} = $result{plogs}[-1]{file};
    return \%result;
}

# Why a run failed, as the abort marker of its PLOG keeps it: the error's first line.
sub _abort_reason {
    my ($error) = @_;
    my ($line) = split /\n/, (defined $error && length "$error" ? "$error" : 'unknown failure');
    return substr($line // 'unknown failure', 0, 500);
}

# The file name of PLOG SEQ: %s in the name becomes the sequence.
sub plog_file_name {
    my ($pattern, $seq) = @_;
    (my $name = $pattern) =~ s/%s/$seq/g;
    return $name;
}

# An RBA as text: 0x000007.00000078.0010 and the entry's number within its record.
sub rba_text {
    my ($seq, $block, $offset, $sub) = @_;
    return sprintf '0x%06x.%08x.%04x.%d', $seq, $block, $offset, $sub;
}

# 'SEQ.BLOCK.OFFSET[.SUB]' (hexadecimal, 0x allowed; SUB decimal) as four numbers, or nothing.
sub parse_rba {
    my ($text) = @_;
    return unless defined $text && $text =~ /\A(?:0x)?([0-9a-f]{1,8})\.(?:0x)?([0-9a-f]{1,8})\.(?:0x)?([0-9a-f]{1,4})(?:\.([0-9]{1,9}))?\z/i;
    return (hex $1, hex $2, hex $3, $4 // 0);
}

sub _parse_cuts {
    my ($cuts) = @_;
    my %out;
    for my $thread (keys %{ $cuts // {} }) {
        die "mine: a redo thread is a whole number, not '$thread'\n" unless $thread =~ /\A[0-9]{1,5}\z/;
        my @rba = parse_rba($cuts->{$thread});
        die "mine: '$cuts->{$thread}' is not a redo position (SEQ.BLOCK.OFFSET[.SUB], hexadecimal)\n"
            unless @rba && $rba[0] > 0;
        $out{$thread} = \@rba;
    }
    return \%out;
}

sub _is_scn {
    my ($text) = @_;
    return defined $text && $text =~ /\A(?:0|[1-9][0-9]{0,19})\z/ && !_scn_before(NO_STOP_SCN, $text);
}

# ---- Restart state ---------------------------------------------------------------------------

# The state file: a few lines of text, replaced as a whole (temporary file, fsync, rename):
#   tessmark mine state 2
#   mine_id NAME
#   next_plog_seq N
#   thread T last_scn N next_scn N sequence N plog_seq N [rba_max SEQ.BLOCK.OFFSET.SUB]
#   plog P end_scn S
#   start P thread T last_scn N next_scn N sequence N
#   done P thread T sequence N
# The thread lines are the restart point: per thread the oldest SCN still needed, the SCN reading
# goes on from (what is below it was written before), the log sequence reading starts with again
# (the log holding last_scn), the last PLOG written and the redo position of its last entry of
# the thread.
#
# The plog and start lines name the PLOGs that a restart mines again, without writing them: the
# entries of a transaction still open are numbered in the PLOG that holds them, and a rollback
# to a savepoint names its first undone entry by that number, so the numbers of the entries
# already written must be the same after a restart. Mining PLOG P again from where it started
# (its start lines) to its end SCN numbers them as before; a thread whose logs had all been read
# when the PLOG ended (its done line) reads no further than the log it ended with. The PLOGs kept are those from the
# last one that started before every transaction still open began.
sub write_state {
    my ($path, $state) = @_;
    my $text = "tessmark mine state 2\nmine_id $state->{mine_id}\nnext_plog_seq $state->{next_plog_seq}\n";
    for my $t (@{ $state->{threads} }) {
        $text .= "thread $t->{thread} last_scn $t->{last_scn} next_scn $t->{next_scn} sequence $t->{sequence}"
            . " plog_seq $t->{plog_seq}" . (defined $t->{rba_max} ? " rba_max $t->{rba_max}" : '') . "\n";
    }
    for my $p (@{ $state->{plogs} // [] }) {
        $text .= "plog $p->{seq} end_scn $p->{end_scn}\n";
        for my $thread (sort { $a <=> $b } keys %{ $p->{start} }) {
            my $s = $p->{start}{$thread};
            $text .= "start $p->{seq} thread $thread last_scn $s->{last_scn} next_scn $s->{next_scn} sequence $s->{sequence}\n";
        }
        $text .= "done $p->{seq} thread $_ sequence $p->{done}{$_}\n" for sort { $a <=> $b } keys %{ $p->{done} // {} };
    }
    my $tmp = "$path.tmp";
    open my $fh, '>', $tmp or die "$tmp: cannot write the restart state: $!\n";
    print {$fh} $text or die "$tmp: cannot write the restart state: $!\n";
    $fh->flush or die "$tmp: cannot write the restart state: $!\n";
    $fh->sync or die "$tmp: cannot sync the restart state: $!\n";
    close $fh or die "$tmp: cannot write the restart state: $!\n";
    rename $tmp, $path or die "$path: cannot replace the restart state: $!\n";
    (my $dir = $path) =~ s{[^/]*\z}{};
    _sync_file($dir eq '' ? '.' : $dir);
    return;
}

# Reads a state file; dies with the file and the line that is wrong.
sub read_state {
    my ($path) = @_;
    # (It is replaced by a rename: only a regular file can be a state file.)
    die "$path: the restart state is not a regular file\n" unless -f $path;
    open my $fh, '<', $path or die "$path: cannot read the restart state: $!\n";
    my @lines = <$fh>;
    close $fh;
    chomp @lines;
    my $bad = sub { die "$path: not a restart state of tessmark mine ($_[0])\n" };
    $bad->('first line') unless @lines && $lines[0] eq 'tessmark mine state 2';
    my %state = (threads => [], plogs => []);
    my %plog;
    for my $line (@lines[1 .. $#lines]) {
        next if $line eq '';
        if ($line =~ /\Amine_id (\S+)\z/) {
            $state{mine_id} = $1;
        } elsif ($line =~ /\Anext_plog_seq ([0-9]{1,10})\z/) {
            $state{next_plog_seq} = $1;
        } elsif ($line =~ /\Athread ([0-9]{1,5}) last_scn ([0-9]{1,20}) next_scn ([0-9]{1,20}) sequence ([0-9]{1,10}) plog_seq ([0-9]{1,10})(?: rba_max (\S+))?\z/) {
            my %t = (thread => $1, last_scn => $2, next_scn => $3, sequence => $4, plog_seq => $5);
            if (defined $6) {
                my @rba = parse_rba($6);
                $bad->("line '$line'") unless @rba;
                $t{rba_max} = \@rba;
            }
            $bad->("line '$line'") unless _is_scn($t{last_scn}) && _is_scn($t{next_scn});
            push @{ $state{threads} }, \%t;
        } elsif ($line =~ /\Aplog ([0-9]{1,10}) end_scn ([0-9]{1,20})\z/) {
            $bad->("line '$line'") unless _is_scn($2) && !$plog{$1};
            push @{ $state{plogs} }, $plog{$1} = { seq => $1, end_scn => $2, start => {}, done => {} };
        } elsif ($line =~ /\Astart ([0-9]{1,10}) thread ([0-9]{1,5}) last_scn ([0-9]{1,20}) next_scn ([0-9]{1,20}) sequence ([0-9]{1,10})\z/) {
            $bad->("line '$line'") unless $plog{$1} && _is_scn($3) && _is_scn($4);
            $plog{$1}{start}{$2} = { thread => $2, last_scn => $3, next_scn => $4, sequence => $5 };
        } elsif ($line =~ /\Adone ([0-9]{1,10}) thread ([0-9]{1,5}) sequence ([0-9]{1,10})\z/) {
            $bad->("line '$line'") unless $plog{$1};
            $plog{$1}{done}{$2} = $3;
        } else {
            $bad->("line '$line'");
        }
    }
    $bad->('no mine_id') unless defined $state{mine_id};
    $bad->('no next_plog_seq') unless defined $state{next_plog_seq};
    $bad->('no thread') unless @{ $state{threads} };
    my @seqs = map { $_->{seq} } @{ $state{plogs} };
    for my $i (0 .. $#seqs) {
        $bad->('PLOGs to mine again out of order')
            unless $seqs[$i] == $state{next_plog_seq} - @seqs + $i;
        $bad->("PLOG $seqs[$i] without a start of every thread")
            unless keys %{ $state{plogs}[$i]{start} } == @{ $state{threads} };
    }
    return \%state;
}

# The thread's restart point after a PLOG (after mine_update_SCNs_in_status): the oldest SCN still
# needed and the SCN from which records are written again, and the engine's first SCN beyond the
# stop. Records at the engine's next SCN have been written when it is the SCN of the last record
# mined (without LWN ordering, or at the end of the logs): a restart goes on from the next SCN
# that was not mined. A thread stopped at the stop SCN goes on from its first record beyond it;
# a thread whose logs have all been read, from the SCN after its last record when that is not
# past the last log's next SCN (the next log starts there). With no transaction open, nothing
# below that is needed. (The SCN of the last record mined is kept as the thread's mined_scn.)
sub _restart_point {
    my ($t, $none_open) = @_;
    my ($last, $next, $next_read) = map { "$_" } Orvane::Tessmark::MineEngine::mine_SCNs_in_status_Perl($t->{reader});
    $t->{mined_scn} = $next;
    if ($t->{stopped}) {
        $next = $next_read if _scn_before($next, $next_read);
    } elsif ($t->{done} && $next ne NO_STOP_SCN) {
        # (An online log has no next SCN yet: 0, or 0xFFFFFFFFFFFF while it is current.)
        my $after = "" . ($next + 1);
        my $log_next = "" . (Orvane::Tessmark::RedoReader::log_header($t->{logs}[-1]{file})->{next_scn} // 0);
        $next = $after if !_scn_before($log_next, $after) && _scn_before($log_next, ONLINE_NEXT_SCN);
    }
    $last = $next if $none_open;
    return ($last, $next, $next_read);
}

# The state line of a thread after PLOG_SEQ.
sub _thread_state {
    my ($t, $plog_seq) = @_;
    return { thread => $t->{thread}, last_scn => $t->{last_scn}, next_scn => $t->{next_scn},
             sequence => _restart_sequence($t), plog_seq => $plog_seq,
             rba_max => $t->{rba_max} ? rba_text(@{ $t->{rba_max} }) : undef };
}

# The PLOGs a restart at RESTART must mine again: from the last one that started, in every
# thread, before the oldest change still needed (none when the restart point itself is such a
# start: no transaction is open across it).
sub _history_needed {
    my ($history, $restart) = @_;
    my %need = map { $_->{thread} => $_->{last_scn} } @$restart;
    my $covers = sub {
        my ($start) = @_;
        for my $thread (keys %need) {
            my $s = $start->{$thread} or return 0;
            return 0 if _scn_before($need{$thread}, $s->{next_scn});
        }
        return 1;
    };
    return () if $covers->({ map { $_->{thread} => $_ } @$restart });
    for my $i (reverse 0 .. $#$history) {
        return @$history[$i .. $#$history] if $covers->($history->[$i]{start});
    }
    # Nothing kept reaches back far enough: everything kept is mined again.
    return @$history;
}

# The log a restart reads first: the last of the thread's logs whose first SCN is not above the
# oldest SCN still needed (earlier logs hold nothing that is needed).
sub _restart_sequence {
    my ($t) = @_;
    my $need = $t->{last_scn} // '0';
    my $seq = $t->{logs}[0]{sequence};
    for my $log (@{ $t->{logs} }) {
        $log->{low_scn} //= Orvane::Tessmark::RedoReader::log_header($log->{file})->{low_scn};
        last if _scn_before($need, "$log->{low_scn}");
        $seq = $log->{sequence};
    }
    return $seq;
}

# Takes the starting point of every thread (START: thread => { last_scn, next_scn, sequence })
# and drops the logs before it.
sub _resume_threads {
    my ($threads, $start, $path) = @_;
    for my $t (@$threads) {
        my $s = $start->{ $t->{thread} }
            or die "$path: no restart point of redo thread $t->{thread}\n";
        my @logs = grep { $_->{sequence} >= $s->{sequence} } @{ $t->{logs} };
        die "$path: redo thread $t->{thread} goes on with sequence $s->{sequence}, which is not among the logs given\n"
            unless @logs && $logs[0]{sequence} == $s->{sequence};
        $t->{logs} = \@logs;
        @$t{qw(last_scn next_scn)} = @$s{qw(last_scn next_scn)};
        $t->{rba_max} = $s->{rba_max} if $s->{rba_max};
    }
    for my $thread (keys %$start) {
        die "$path: redo thread $thread has a restart point but no logs given\n"
            unless grep { $_->{thread} == $thread } @$threads;
    }
    return;
}

# Threads stopped at the stop SCN read on (it has moved on).
sub _resume_stopped {
    my ($threads) = @_;
    for my $t (grep { $_->{stopped} } @$threads) {
        $t->{log}->resume;
        $t->{stopped} = 0;
    }
    return;
}

# Forces a written file (or a folder's entries) to disk.
sub _sync_file {
    my ($path) = @_;
    open my $fh, '<', $path or die "$path: cannot open to sync: $!\n";
    $fh->sync or die "$path: cannot sync: $!\n";
    close $fh;
    return;
}

# ---- What is read and what is written --------------------------------------------------------

# A file's identity (device and inode), or undef when it does not exist.
sub _identity {
    my @st = stat $_[0];
    return @st ? "$st[0]:$st[1]" : undef;
}

sub _absolute {
    require File::Spec;
    return File::Spec->canonpath(File::Spec->rel2abs($_[0]));
}

# The files the run reads (by identity: a second name of the same file is the same file) and the
# names it writes besides its PLOGs. A log given twice is refused: it would be mined twice.
sub _inputs {
    my ($o) = @_;
    my (%by_id, %names);
    my $add = sub {
        my ($file, $what) = @_;
        my $id = _identity($file) // return;
        die "$file: given twice as a log (the same file as $by_id{$id}{file})\n"
            if $what eq 'log' && $by_id{$id} && $by_id{$id}{what} eq 'log';
        $by_id{$id} //= { file => $file, what => $what };
    };
    $add->($_, 'log') for @{ $o->{logs} };
    $add->($o->{dict_db}, 'dictionary mirror') if defined $o->{dict_db};
    $add->($_, 'input') for @{ $o->{protect} // [] };
    if (defined $o->{state}) {
        $add->($o->{state}, 'restart state file');
        my $state_id = _identity($o->{state});
        die "$o->{state}: the restart state file is the $by_id{$state_id}{what} $by_id{$state_id}{file}\n"
            if defined $state_id && $by_id{$state_id}{file} ne $o->{state};
        $names{ _absolute($_->[0]) } = $_->[1]
            for [$o->{state}, 'the restart state file'], ["$o->{state}.tmp", 'the restart state file\'s temporary file'],
                ["$o->{state}.again.plog", 'the scratch PLOG of a restart'];
    }
    return { by_id => \%by_id, names => \%names };
}

# Refuses to write the PLOG FILE over an input, over the restart state's files, or over an
# existing file unless MAY_OVERWRITE. SCRATCH: FILE is the scratch PLOG of a restart. FINISHED:
# what the existing file is when the restart state says it is finished.
sub _check_plog_file {
    my ($file, $inputs, $may_overwrite, $scratch, $finished) = @_;
    if (!$scratch && (my $what = $inputs->{names}{ _absolute($file) })) {
        die "$file: the PLOG would be written over $what\n";
    }
    my $id = _identity($file) // return;
    if (my $input = $inputs->{by_id}{$id}) {
        die "$file: the PLOG would be written over the $input->{what} $input->{file}, which this run reads\n";
    }
    # (What is not a regular file, /dev/null say, holds no PLOG that could be lost.)
    return if $may_overwrite || !-f $file;
    die "$file: the PLOG exists and is finished, $finished; give --overwrite to replace it\n" if defined $finished;
    die "$file: the PLOG exists; give --overwrite to replace it\n";
}

# Reads every log's redo header: each must be of the same database and incarnation as the first
# (its database id, name and resetlogs), and with SEQUENCE given (the logs as consecutive logs of
# one thread) each must be the sequence and thread it is taken for. Returns the first log's
# database: { file, db_id, db_name, resetlogs_count, resetlogs_scn }.
sub check_logs {
    my ($threads, %arg) = @_;
    my $first;
    for my $t (@$threads) {
        for my $log (@{ $t->{logs} }) {
            my $h = Orvane::Tessmark::RedoReader::log_header($log->{file});
            if (defined $arg{sequence}) {
                die "$log->{file}: the log is sequence $h->{sequence} of redo thread $h->{thread}, not sequence"
                    . " $log->{sequence} as given (--sequence $arg{sequence} for the first log)\n"
                    if $h->{sequence} != $log->{sequence};
                die "$log->{file}: the log is of redo thread $h->{thread}, not $t->{thread}\n"
                    if $h->{thread} != $t->{thread};
            }
            $log->{low_scn} = $h->{low_scn};
            if (!$first) {
                $first = { file => $log->{file}, where => $h->{where},
                           map { $_ => $h->{$_} } qw(db_id db_name resetlogs_count resetlogs_scn) };
                next;
            }
            for ([db_id => 'database id'], [db_name => 'database name'], [resetlogs_count => 'resetlogs count'],
                 [resetlogs_scn => 'resetlogs SCN']) {
                my ($key, $what) = @$_;
                next if $h->{$key} eq $first->{$key};
                die "$log->{file}: a log of another database: $what " . _shown($h->{$key}) . " ($h->{where}{$key}), not "
                    . _shown($first->{$key}) . " as in $first->{file} ($first->{db_name}, id $first->{db_id})\n";
            }
        }
    }
    return $first;
}

sub _shown { $_[0] =~ /\A[0-9]+\z/ ? $_[0] : "'$_[0]'" }

# The dictionary mirror DICT_DB must be of the database the logs are of (DATABASE from
# check_logs). What is compared is what both know: the database name always; the database id
# unless the mirror is of a pluggable database (its own id, while the logs carry the container
# database's); the resetlogs count when the mirror knows it (a snapshot's). DB: the mirror's
# database record ({ dbid, name }, or undef when it has none: nothing to compare); INFO: what
# mirror_info says.
sub check_dictionary_database {
    my ($dict_db, $db, $info, $database) = @_;
    return unless $db && $database;
    # The log, with where in its redo header the field compared was read.
    my $logs = sub {
        my $at = ($database->{where} // {})->{ $_[0] };
        return "$database->{file}" . (defined $at ? " ($at)" : '') . ' is a log of';
    };
    my $name = $db->{name} // '';
    $name =~ s/[\0 ]+\z//;
    die "$dict_db: the dictionary is of database '$name', but " . $logs->('db_name') . " database '$database->{db_name}'\n"
        if length $name && $name ne $database->{db_name};
    my $pluggable = ($info->{container_id} // 0) >= 2;
    die "$dict_db: the dictionary is of the database of id $db->{dbid}, but " . $logs->('db_id') . ' the database of id'
        . " $database->{db_id} ($database->{db_name})\n"
        if !$pluggable && defined $db->{dbid} && $db->{dbid} ne $database->{db_id};
    die "$dict_db: the dictionary is of resetlogs $info->{resetlogs} of database $database->{db_name}, but "
        . $logs->('resetlogs_count') . " resetlogs $database->{resetlogs_count}\n"
        if defined $info->{resetlogs} && $info->{resetlogs} ne $database->{resetlogs_count};
    return;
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
    my (%by_thread, %sequence_at);
    for my $file (@files) {
        my $h = Orvane::Tessmark::RedoReader::log_header($file);
        die "$file: a log of redo thread $h->{thread}, not $arg{thread}\n" if defined $arg{thread} && $h->{thread} != $arg{thread};
        die "$file: redo thread $h->{thread} ($h->{where}{thread}) is above " . MAX_REDO_THREAD
            . ", the highest redo thread a PLOG can carry\n" if $h->{thread} > MAX_REDO_THREAD;
        $sequence_at{$file} = $h->{where}{sequence};
        push @{ $by_thread{ $h->{thread} } }, { file => $file, sequence => $h->{sequence} };
    }
    my @threads;
    for my $thread (sort { $a <=> $b } keys %by_thread) {
        my @logs = sort { $a->{sequence} <=> $b->{sequence} } @{ $by_thread{$thread} };
        for my $i (1 .. $#logs) {
            my ($prev, $log) = @logs[$i - 1, $i];
            die "$prev->{file} and $log->{file} are both sequence $log->{sequence} of redo thread $thread"
                . " ($sequence_at{ $log->{file} })\n"
                if $log->{sequence} == $prev->{sequence};
            die "redo thread $thread: no log of sequence " . ($prev->{sequence} + 1) .
                " between $prev->{file} (sequence $prev->{sequence}) and $log->{file} (sequence $log->{sequence},"
                . " $sequence_at{ $log->{file} })\n" if $log->{sequence} != $prev->{sequence} + 1;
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
    my $next = $t->{logs}[ $t->{next_log} ];
    # (A PLOG mined again reads no further than the logs it was mined from.)
    if (!$next || (defined $t->{until_sequence} && $next->{sequence} > $t->{until_sequence})) {
        $t->{done} = 1;
        return 0;
    }
    $t->{next_log}++;
    push @{ $t->{read} }, $next->{sequence};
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
# and count it. A log stopped at the stop SCN stays open: the thread is stopped, and goes on
# from there when the stop SCN moves on. A log that stopped before its end fails the run.
sub _close_log {
    my ($t, $result) = @_;
    if ($t->{log}->stopped_at_stop_scn) {
        $t->{stopped} = 1;
        return;
    }
    my $summary = $t->{log}->close_log;
    $t->{log} = undef;
    _update_SCNs($t->{reader});
    if ($summary->{end_status} != Orvane::Tessmark::RedoReader::RB_END_OF_LOG()) {
        my $why = $summary->{end_status} == Orvane::Tessmark::RedoReader::RB_NOT_YET_VALID()
                ? ': the block there holds an older sequence or fails its checksum'
                : $summary->{end_status} == Orvane::Tessmark::RedoReader::RB_LOG_REUSED()
                ? ': the block there holds a later sequence (the log was reused)' : '';
        die "$summary->{file}: the log of redo thread $t->{thread}, sequence $summary->{sequence}, stops before its end"
            . " ($summary->{end}" . (defined $summary->{stopped_at} ? " at offset $summary->{stopped_at}$why" : '') . ")\n";
    }
    $t->{logs_done}++;
    $t->{records} += $summary->{records};
    $t->{bytes} += $summary->{bytes};
    $result->{logs}++;
    $result->{records} += $summary->{records};
    $result->{bytes} += $summary->{bytes};
    return;
}

# The next unit of a thread becomes its head: from its current log, or from its next log when
# the current one has ended. A thread whose last log has ended is done; one whose log stopped at
# the stop SCN is stopped.
sub _next_head {
    my ($t, $o, $result) = @_;
    while (!$t->{done} && !$t->{stopped} && _open_log($t, $o)) {
        my ($unit, $info) = $t->{log}->next_unit;
        if (defined $unit) {
            $t->{head} = [$unit, $info];
            return;
        }
        _close_log($t, $result);
    }
    return;
}

# After the run or a failure: the heads still held are freed and the open logs closed.
sub _release_threads {
    my ($threads) = @_;
    for my $t (@$threads) {
        eval { Orvane::Tessmark::MineEngine::mine_free_redo_block($t->{head}[0]) } if $t->{head};
        eval { $t->{log}->close_log } if $t->{log};
        @$t{qw(head log)} = (undef, undef);
    }
    return;
}

# Mines into the open PLOG until it ends; returns why: 'end' (every thread's logs are done),
# 'stop' (the stop SCN is reached), 'switch' (the PLOG is full: it ends at an SCN, below) or
# 'cut' (every thread with a cut position is held at it).
#
# A full PLOG ends at an SCN boundary: the stop SCN is lowered to the highest SCN mined so far,
# and every thread reads on until its next record lies beyond it. The PLOG then holds every
# change up to that SCN and none after, which makes the end a restart point.
#
# Units go to the parser merged by SCN: a unit without an SCN (the header units) at once, else
# the unit with the lowest SCN, of the lowest thread on a tie. One thread needs no merging: the
# engine mines a run of units per call.
sub _mine_plog {
    my ($parser, $threads, $o, $result, $run, $plog, $stop_scn) = @_;
    my $ending = 0;    # lowered the stop SCN to end this PLOG
    my $until_check = PROGRESS_CHECK_UNITS;

    # Every PROGRESS_CHECK_UNITS units: the memory limit, a progress line when one is due, and
    # whether the PLOG is to end. True when a cut PLOG has reached every cut.
    my $check = sub {
        # The engine counts its memory but leaves enforcing the limit to its host.
        _memory_check();
        if ($o->{on_progress} && Time::HiRes::time() >= $run->{next_progress}) {
            my $now = Time::HiRes::time();
            $run->{next_progress} = $now + $PROGRESS_SECONDS;
            my $bytes = $result->{bytes};
            $bytes += $_->{log}->summary->{bytes} for grep { $_->{log} } @$threads;
            my $seconds = $now - $run->{started};
            $o->{on_progress}->({ logs => $result->{logs}, bytes => $bytes, seconds => $seconds,
                                  mb_per_s => $seconds > 0 ? $bytes / 1e6 / $seconds : 0,
                                  open_transactions => engine_statistics()->{open_transactions} });
        }
        if ($plog->{cut}) {
            for my $t (grep { $plog->{cut}{ $_->{thread} } } @$threads) {
                my (undef, undef, undef, $held) = Orvane::Tessmark::MineEngine::mine_SCNs_in_status_Perl($t->{reader});
                return 0 unless $held;
            }
            return 1;
        }
        return 0 if $ending || !_plog_full($plog);
        # The highest SCN handed to the parser so far: the PLOG ends there.
        my $scn = '0';
        for my $t (@$threads) {
            my (undef, $next) = Orvane::Tessmark::MineEngine::mine_SCNs_in_status_Perl($t->{reader});
            $scn = "$next" if _scn_before($scn, "$next");
        }
        # (At or beyond the stop SCN the run ends there anyway.)
        return 0 if $scn eq '0' || !_scn_before($scn, $stop_scn);
        Orvane::Tessmark::MineEngine::set_stop_SCN($scn, '0');
        $plog->{end_scn} = $scn;
        $ending = 1;
        return 0;
    };
    my $why = sub { $ending ? 'switch' : 'stop' };

    if (@$threads == 1) {
        my $t = $threads->[0];
        while (!$t->{stopped} && _open_log($t, $o)) {
            while (my $n = $t->{log}->mine_units($parser, PROGRESS_CHECK_UNITS)) {
                $result->{units} += $n;
                return 'cut' if $check->();
            }
            _close_log($t, $result);
        }
        return $t->{stopped} ? $why->() : 'end';
    }
    while (1) {
        my $pick;
        for my $t (@$threads) {
            _next_head($t, $o, $result) unless $t->{head} || $t->{done} || $t->{stopped};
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
        return 'cut' if $check->();
    }
    return (grep { $_->{stopped} } @$threads) ? $why->() : 'end';
}

# The engine's memory check; going over the limit names the setting that set it.
sub _memory_check {
    return if eval { Orvane::Tessmark::MineEngine::malloc_check_Perl(0); 1 };
    my $error = $@;
    die $error unless ref $error && $error->isa('Orvane::Tessmark::Error') && ($error->text // '') =~ /\AMemory limit/;
    my ($used) = $error->text =~ /current allocations: ([0-9]+)/;
    my $limit = Settings::show_variable_C('MINE_MEMORY_LIMIT_MB') // 0;
    die sprintf "the mine engine's memory limit MINE_MEMORY_LIMIT_MB=%s is exhausted (%s MB allocated):"
        . " raise it, or let long transactions spill to disk (_MINE_LCRLIST_SPILL_ENABLED=Y)\n",
        $limit, defined $used ? sprintf('%.1f', $used / 1048576) : 'more';
}

# Whether the PLOG has reached its size or number of transactions. The size is the engine's: the
# file and the complete entries its writer has not written out yet.
sub _plog_full {
    my ($plog) = @_;
    return 1 if $plog->{size_mb}
        && Orvane::Tessmark::MineEngine::mine_plog_size_Perl($plog->{parser}) >= $plog->{size_mb} * 1048576;
    return 1 if $plog->{transactions} && engine_statistics()->{commits} - $plog->{commits_before} >= $plog->{transactions};
    return 0;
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
PLOG with its footer when the run ends well (its logs read, the stop SCN reached, or a switch to
the next PLOG). When the run fails, the PLOG is closed with an abort marker in place of the footer
(C<mine_parser_abort_plog>, holding the error's first line): what was mined stays readable, but the
file never reads as complete, so that it is not applied as a whole (C<tessmark-plog-dump --check>
refuses it as aborted).

Each thread reads its logs one after another in sequence order with an
L<Orvane::Tessmark::RedoReader> and keeps its next unit at hand. Of these heads, a unit without an
SCN (the file and redo header units) goes to the parser at once; otherwise the unit with the
lowest SCN goes, of the lowest thread when SCNs are equal. A unit goes to C<mine_redo_block> (or
C<mine_redo_block_nonparse> when the reader says it is not parsed) with its thread's reader state
and its output flag, and is freed afterwards; after a failure the heads still held are freed and
the open logs closed. A log that does not end as its file header says is an error. After each log
the thread's SCN status is updated (C<mine_update_SCNs_in_status>).

LWN ordering (C<lwn_reorder>, default 2: on for logs of compatibility 10.1 and later) puts the
records of each log writer group in SCN order before they reach the parser; at the end of each
log what it still holds is drained.

B<Stop SCN and PLOGs.> With C<stop_scn> every thread reads up to its first record beyond it and
stops there; the result's C<stopped> is then 1. With C<plog_size_mb> or C<plog_transactions>
the run writes several PLOGs (C<plog> holds %s for the sequence): once a PLOG is full (its size
as the engine counts it, C<mine_plog_size_Perl>: the file and the entries still in the writer's
buffer), the stop
SCN is lowered to the highest SCN mined so far and every thread reads on to its first record
beyond it; the PLOG is closed there and the next one opened with the stop SCN put back. So every
PLOG ends at an SCN: each change up to it is in that PLOG, each later one in the next. With
C<cut_rba> the first PLOG instead ends with the entry of exactly the given redo position of each
thread named: the engine holds that thread's later entries (its RBA window, with RBA tags in the
entries) and they go into the next PLOG, which is opened once every thread named is held.

B<Restarts.> With C<state> the run keeps its restart point in that file, replaced atomically
(C<write_state>) after every PLOG that ends at an SCN, and a run that finds the file resumes from
it (C<read_state>): per thread the oldest SCN still needed (C<mine_last_SCN> after
C<mine_update_SCNs_in_status>: records below it are not parsed), the SCN reading goes on from
(C<mine_next_SCN>: records below it are parsed but not written again) and the log that holds
the oldest SCN still needed, where reading starts (that log and the later ones must be among the
logs given). A transaction open across the restart point has entries in PLOGs already written;
they are numbered in their PLOG, and a rollback to a savepoint names its first undone entry by
that number. So a resumed run first mines again, into a scratch file it then removes, the PLOGs
from the last one that started before every open transaction began, each from where it started
to the SCN it ended at, and numbers the entries as they were numbered then; the state file keeps
those PLOGs' start points and end SCNs. A run killed at any moment resumes from the last PLOG it
finished; the PLOG it was writing is written again from its start. The restart SCN of a thread
(C<_restart_point>) is the first SCN not mined: after a stop SCN or a PLOG end, the SCN of its
first record beyond it; after its last log, the SCN after its last record, since the next log
starts at the last log's next SCN. Nothing is then written twice. One case repeats: a run that
ends at the end of an online log (whose header has no next SCN yet) restarts at the SCN of the
last record it mined, and what that record wrote (a transaction's end, or a change of a
transaction open across the restart) is written again; the apply side skips transactions
committed at or before the SCN it has applied.

C<on_progress>, when given, is called every C<$PROGRESS_SECONDS> seconds with C<logs> (done),
C<bytes> (of redo read, the logs being read included), C<seconds>, C<mb_per_s> (MB of
1,000,000 bytes) and C<open_transactions>.

The result: C<logs>, C<records>, C<units>, C<bytes> (of redo read), C<seconds>; C<threads>, one
hash per thread (C<thread>, C<logs>, C<sequences>, C<records>, C<bytes>); C<written>, the entries
the engine wrote to the PLOG in this run (C<inserts>, C<updates>, C<deletes>, C<other_rows>,
C<ddls>, C<starts>, C<commits>, C<rollbacks>, C<savepoint_rollbacks>, C<audits>, C<entries>);
C<open_transactions> at the end; C<commits>, C<rollbacks> and C<init_complete> (from the host's
counters); C<plog_bytes> (of all PLOGs); C<plogs>, one hash per PLOG written (C<seq>, C<file>,
C<bytes>, C<commits>, C<end>: 'end', 'stop', 'switch' or 'cut', and C<threads>: per thread its
C<last_scn>, C<next_scn>, C<next_scn_read> and the RBA range of its entries, C<rba_min> and
C<rba_max>); C<plog> (the last PLOG's file); C<stopped> and C<stop_scn>; C<resumed> and
C<mined_again> (the PLOGs mined again before the first new one); and C<dictionary> (what L<Orvane::Tessmark::Dictionary/load> returned)
when one was loaded.

C<plan_threads(logs =E<gt> [...], sequence =E<gt> N, thread =E<gt> T)> returns the threads and
their logs in reading order. With C<sequence>, the logs are consecutive logs of thread T (default
1) in the order given, the first of sequence N. Without, thread and sequence come from each log's
redo header (L<Orvane::Tessmark::RedoReader/log_header>); a thread's logs are sorted by sequence
and must not leave a gap; a given C<thread> must be every log's.

C<engine_statistics()> returns the engine's counters now (C<mine_statistics_Perl>).

=head1 INPUTS

Before anything is written, C<mine> refuses, with one line that names the file: a log that is not
a regular file or a block device (a FIFO would block the reader); a log given twice (by device
and inode); with C<sequence>, a log whose redo header has another sequence or thread than it is
taken for; a log whose database id, database name, resetlogs count or resetlogs SCN differ from
the first log's (C<check_logs>); and a dictionary mirror of another database
(C<check_dictionary_database>). For the dictionary, what both sides know is compared: the
database name always; the database id unless the mirror is of a pluggable database (a snapshot
with a container id of 2 or more records that container's own id, while redo headers carry the
container database's); the resetlogs count when the mirror has it from its snapshot.

A PLOG is never written over a log, the dictionary mirror, the restart state file (or its
temporary and scratch files) or a file in C<protect>, compared by device and inode (and by name
for the state's files, which may not exist yet). A PLOG file that exists is refused unless
C<overwrite>, with one exception: a run resumed from C<state>, whose PLOG name has %s, writes the
PLOG the state file says comes next again (a killed run left it unfinished). A PLOG the state
file says is finished (a lower sequence, or the same name without %s) is refused.

A run that wrote no row change, while the engine left out row changes of objects not in the
dictionary (C<mine_unknown_objects_Perl>), returns a warning in C<warnings> that says so.

Going over the engine's memory limit fails the run with a message that names the setting
C<MINE_MEMORY_LIMIT_MB>.

=head1 LIMITS

A PLOG cut at a redo position (C<cut_rba>) holds the thread's later entries for the next PLOG.
Entries carry the number they got in the PLOG they were made in, and a rollback to a savepoint
names its first undone entry by that PLOG and number; an entry held across the cut is read in
the next PLOG. So a rollback to a savepoint of a transaction open across the cut can name its
savepoint so that the apply side undoes, or keeps, entries held across the cut that it should
not. PLOGs that end at an SCN (the stop SCN, C<plog_size_mb>, C<plog_transactions>) hold nothing
back and are not affected.

=cut
