package Orvane::Tessmark::Mine;
# Mining redo logs of one redo thread into one PLOG file through the mine engine: the engine
# state is created in the order the engine needs it (debug level, parser state, reader state,
# dictionary, PLOG, SCN settings), each log is read with the host's reading loop and every
# unit is handed to the parser, then the PLOG is closed with its footer.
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

# Seconds between two progress lines of a long run.
our $PROGRESS_SECONDS = 10;

# mine(%options): plog (required), logs (array reference, required), plog_seq (1),
# mine_id ('tessmark'), dict_db (a mirror database to load the dictionary from), schema and
# prefix (of the mirror tables), loop_prevention (0), sequence (1: of the first log; the next
# log has the next sequence), thread (1), debug_level (0), chunk_size, on_progress (called with
# a hash of logs, bytes, seconds and MB/s every $PROGRESS_SECONDS seconds of reading).
# Returns { logs, records, units, bytes, seconds, commits, rollbacks, init_complete,
# plog_bytes, dictionary }. Engine failures die with their error object.
sub mine {
    my (%o) = @_;
    Carp::croak('mine: plog is required') unless defined $o{plog};
    Carp::croak('mine: logs are required') unless $o{logs} && @{ $o{logs} };
    my $sequence = $o{sequence} // 1;
    my $thread = $o{thread} // 1;
    my $plog_seq = $o{plog_seq} // 1;

    Orvane::Tessmark::Host::reset_mine_counts();
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level($o{debug_level} // 0);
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
    my $reader = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($parser);

    my %result = (logs => 0, records => 0, units => 0, bytes => 0);
    if (defined $o{dict_db}) {
        require Orvane::Tessmark::Dictionary;
        die "No dictionary mirror database $o{dict_db}\n" unless -f $o{dict_db};
        my $dbh = Orvane::Tessmark::Dictionary::open_mirror($o{dict_db});
        my $loaded = eval {
            Orvane::Tessmark::Dictionary::load($dbh, reader => $reader, schema => $o{schema}, prefix => $o{prefix});
        };
        my $error = $@;
        $dbh->disconnect;
        die $error unless $loaded;
        $result{dictionary} = $loaded;
    }

    Orvane::Tessmark::MineEngine::mine_parser_open_plog($parser, $o{plog}, $plog_seq, $o{mine_id} // 'tessmark');
    my $ok = eval {
        Orvane::Tessmark::MineEngine::mine_Perl_clear_mine_structs_new_plog($parser, $plog_seq, 0);
        Orvane::Tessmark::MineEngine::mine_Perl_clear_mine_structs_new_plog_per_thread($reader, $plog_seq);
        # From the start of the first log: nothing is skipped, everything is written.
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_last_scn($reader, '0');
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_next_scn($reader, '0', 1);
        Orvane::Tessmark::MineEngine::set_stop_SCN(NO_STOP_SCN, '0');
        _read_logs($parser, $reader, \%o, \%result, $sequence, $thread);
        1;
    };
    my $error = $@;
    # The PLOG is closed (footer written) also after a failure, so that what was mined is readable;
    # the first error is the one reported.
    my $closed = eval { Orvane::Tessmark::MineEngine::mine_parser_close_plog($parser); 1 };
    die $error unless $ok;
    die $@ unless $closed;

    my $counts = Orvane::Tessmark::Host::mine_counts();
    @result{qw(commits rollbacks init_complete)} = @$counts{qw(commits rollbacks init_complete)};
    $result{plog_bytes} = -s $o{plog};
    return \%result;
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

sub _read_logs {
    my ($parser, $reader, $o, $result, $sequence, $thread) = @_;
    my $started = Time::HiRes::time();
    my $next_progress = $started + $PROGRESS_SECONDS;
    my $done_bytes = 0;
    my $progress = sub {
        my ($bytes_in_log) = @_;
        my $now = Time::HiRes::time();
        return if $now < $next_progress || !$o->{on_progress};
        $next_progress = $now + $PROGRESS_SECONDS;
        my $seconds = $now - $started;
        my $bytes = $done_bytes + $bytes_in_log;
        $o->{on_progress}->({ logs => $result->{logs}, bytes => $bytes, seconds => $seconds,
                              mb_per_s => $seconds > 0 ? $bytes / 1048576 / $seconds : 0 });
    };

    my @logs = @{ $o->{logs} };
    for my $i (0 .. $#logs) {
        my $file = $logs[$i];
        my $units_before = $result->{units};
        my $summary = Orvane::Tessmark::RedoReader::read_log(
            reader   => $reader,
            file     => $file,
            sequence => $sequence + $i,
            thread   => $thread,
            ($o->{chunk_size} ? (chunk_size => $o->{chunk_size}) : ()),
            progress_mb => 16,
            on_progress => sub { $progress->($_[0]{bytes}) },
            on_unit  => sub {
                my ($unit, $info) = @_;
                $result->{units}++;
                if ($info->{is_parse}) {
                    Orvane::Tessmark::MineEngine::mine_redo_block($parser, $unit, $reader, $info->{is_output});
                } else {
                    Orvane::Tessmark::MineEngine::mine_redo_block_nonparse($parser, $unit, $reader, $info->{is_output});
                }
            },
        );
        _update_SCNs($reader);
        die "$file: the log stops before its end ($summary->{end}" .
            (defined $summary->{stopped_at} ? " at offset $summary->{stopped_at}" : '') . ")\n"
            unless $summary->{end_status} == Orvane::Tessmark::RedoReader::RB_END_OF_LOG();
        $result->{logs}++;
        $result->{records} += $summary->{records};
        $result->{bytes} += $summary->{bytes};
        $done_bytes += $summary->{bytes};
    }
    $result->{seconds} = Time::HiRes::time() - $started;
    return;
}

1;

__END__

=head1 NAME

Orvane::Tessmark::Mine - mine redo logs of one thread into a PLOG file

=head1 SYNOPSIS

    use Orvane::Tessmark::Host;
    use Orvane::Tessmark::Mine;

    my $r = Orvane::Tessmark::Mine::mine(
        plog => 'out_1.plog', logs => ['arch1_7.log', 'arch1_8.log'], sequence => 7,
        dict_db => 'mirror.db', loop_prevention => 1);
    print "$r->{records} records, $r->{commits} committed\n";

=head1 DESCRIPTION

C<mine(%options)> sets the debug level, creates the parser state (with the loop prevention
asked for) and one reader state, loads the dictionary from the mirror database when C<dict_db>
is given (L<Orvane::Tessmark::Dictionary>), opens the PLOG, starts its LCR numbering, mines from
the start of the first log (last and next SCN 0, no stop SCN), reads the logs one after another
with L<Orvane::Tessmark::RedoReader> and hands every unit to C<mine_redo_block> (or
C<mine_redo_block_nonparse> for a unit the reader says is not parsed) with the unit's output
flag. A log that does not end as its file header says is an error. The PLOG is closed with its
footer however the run ends.

The result: C<logs>, C<records>, C<units>, C<bytes> (of redo read), C<seconds>, C<commits>,
C<rollbacks> and C<init_complete> (from the host's counters), C<plog_bytes>, and C<dictionary>
(what L<Orvane::Tessmark::Dictionary/load> returned) when one was loaded.

=cut
