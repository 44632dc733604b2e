package Orvane::Tessmark::RedoReader;
# The host's reading loop over one redo log: the mine engine has no loop of its own, so the host
# reads a chunk at the offset the engine names, has it validated and published, and takes units
# (file header, redo header, one per redo record) until the chunk is used up; then reads the next
# chunk, waits for a log that is still being written, or stops at the end of the log.
#
# Each delivered unit goes to the caller's on_unit callback while it is alive; the loop frees it
# afterwards (a unit held for LWN ordering stays the engine's and is not freed here).
use strict;
use warnings;

use Carp ();
use Time::HiRes ();

use Orvane::Tessmark::Error;
use Orvane::Tessmark::Host;
use Orvane::Tessmark::MineEngine;

our $VERSION = '0.01';

# Unit statuses, as the engine returns them.
use constant {
    RB_DELIVERED     => 0,
    RB_NEED_CHUNK    => -1,
    RB_END_OF_LOG    => -2,
    RB_NOT_YET_VALID => -3,
    RB_LOG_REUSED    => -4,
    RB_PAST_STOP_SCN => -10,
    RB_HELD_FOR_LWN  => -11,
};

# Identical re-reads that yield nothing before an archived log is declared stuck.
use constant STALL_LIMIT => 3;

my %END_TEXT = (
    RB_NEED_CHUNK()    => 'no more data',
    RB_END_OF_LOG()    => 'end of log',
    RB_NOT_YET_VALID() => 'not valid yet',
    RB_LOG_REUSED()    => 'log reused',
    RB_PAST_STOP_SCN() => 'past the stop SCN',
);

our %DEFAULTS = (
    thread        => 1,
    chunk_size    => 2 * 1048576,    # holds the largest record (1 MiB) from its first block
    follow        => 0,
    poll_interval => 1,
    progress_mb   => 64,
);

# The text for an end status: 'end of log', 'log reused', ...
sub end_text {
    my ($status) = @_;
    return $END_TEXT{$status} // "status $status";
}

sub read_log {
    my (%arg) = @_;
    for my $name (qw(reader file sequence)) {
        Carp::croak("read_log: $name is required") unless defined $arg{$name};
    }
    my %o = (%DEFAULTS, %arg);
    # Reads of 64 KiB, or the whole chunk at once when 64 KiB does not divide it.
    $o{io_size} //= $o{chunk_size} % 65536 ? $o{chunk_size} : 65536;
    # Consecutive waits without a new unit: unlimited when following an online log, else one
    # (a second look at a block that failed its checksum tells a torn write from corruption).
    $o{max_waits} = $o{follow} ? undef : 1 unless exists $arg{max_waits};

    my $rs = $o{reader};
    my %s = (
        file       => $o{file},
        sequence   => $o{sequence},
        thread     => $o{thread},
        units      => 0,
        records    => 0,
        held       => 0,
        bytes      => 0,
        reads      => 0,
        bytes_read => 0,
        waits      => 0,
        end_status => undef,
        stopped_at => undef,
    );

    Orvane::Tessmark::MineEngine::mine_filesystem_open_log($rs, $o{file}, $o{io_size}, $o{chunk_size});
    my $ok = eval {
        Orvane::Tessmark::MineEngine::mine_filereader_open_log($rs, $o{sequence}, $o{thread});
        _loop($rs, \%o, \%s);
        1;
    };
    my $error = $@;
    # Closed also after a failure; the first error is the one that matters.
    my $closed = eval { Orvane::Tessmark::MineEngine::mine_filesystem_close_log($rs); 1 };
    die $error unless $ok;
    die $@ unless $closed;
    $s{end} = end_text($s{end_status});
    return \%s;
}

sub _loop {
    my ($rs, $o, $s) = @_;
    my ($last_offset, $last_count, $stalls, $waits_in_row) = (-1, -1, 0, 0);
    my $progress_step = ($o->{progress_mb} || 0) * 1048576;
    my $next_progress = $progress_step;

    # Called where the reading cannot go on yet; false when it must stop instead of waiting.
    my $wait = sub {
        my ($status, $offset) = @_;
        $waits_in_row++;
        return 0 if defined $o->{max_waits} && $waits_in_row > $o->{max_waits};
        if ($o->{on_wait}) {
            return 0 unless $o->{on_wait}->({ status => $status, waits => $waits_in_row, offset => $offset });
        }
        $s->{waits}++;
        Time::HiRes::sleep($o->{poll_interval}) if $o->{poll_interval} > 0;
        return 1;
    };

    while (1) {
        my $offset = Orvane::Tessmark::MineEngine::mine_read_fileoffset_needed_C($rs);
        my $count = Orvane::Tessmark::MineEngine::file_read($rs);
        my $check = Orvane::Tessmark::MineEngine::check_blocks_in_buffer($rs, $offset, 0);
        my $valid = Orvane::Tessmark::MineEngine::file_read_publish($rs);
        $s->{reads}++;
        $s->{bytes_read} += $count;
        $s->{bytes} = $offset + $valid if $offset + $valid > $s->{bytes};
        while ($progress_step && $s->{bytes} >= $next_progress) {
            $next_progress += $progress_step;
            $o->{on_progress}->({%$s}) if $o->{on_progress};
        }

        my ($produced, $status) = (0);
        while (1) {
            my $unit = Orvane::Tessmark::MineEngine::get_redo_block_int($rs, 0);
            $status = Orvane::Tessmark::MineEngine::rb_info_status($unit);
            if ($status == RB_DELIVERED) {
                $produced++;
                _deliver($unit, $o, $s);
                next;
            }
            if ($status == RB_HELD_FOR_LWN) {    # the engine keeps it and delivers it later
                $produced++;
                $s->{held}++;
                next;
            }
            Orvane::Tessmark::MineEngine::mine_free_redo_block($unit);
            last;
        }
        $waits_in_row = 0 if $produced;

        # The chunk is used up: its validation says whether the blocks after it are usable.
        $status = $check if $status == RB_NEED_CHUNK && $check < 0;
        $s->{stopped_at} = $status == RB_NOT_YET_VALID || $status == RB_LOG_REUSED ? $offset + $valid : undef;
        if ($status == RB_NEED_CHUNK) {
            if (!$produced && $offset == $last_offset && $count == $last_count) {
                $stalls++;
            } else {
                $stalls = 0;
            }
            ($last_offset, $last_count) = ($offset, $count);
            next if $stalls == 0;
            # Reading the same bytes again gave nothing. The engine reports the known causes (a
            # record larger than the chunk, a truncated file); anything else must not spin.
            if ($o->{follow}) {
                next if $wait->(RB_NEED_CHUNK, $offset);
                $s->{end_status} = RB_NEED_CHUNK;
                return;
            }
            next if $stalls < STALL_LIMIT;
            Orvane::Tessmark::RedoReader::Error->throw(
                text => sprintf('no progress: reading %d bytes at offset %d again and again yields no unit (chunk size %d)',
                                $count, $offset, $o->{chunk_size}),
                file_name => $o->{file});
        }
        if ($status == RB_NOT_YET_VALID) {
            # An online log still being written (or a block read while it was written).
            next if $wait->(RB_NOT_YET_VALID, $s->{stopped_at});
            $s->{end_status} = RB_NOT_YET_VALID;
            return;
        }
        if ($status == RB_END_OF_LOG || $status == RB_LOG_REUSED || $status == RB_PAST_STOP_SCN) {
            $s->{end_status} = $status;
            return;
        }
        Orvane::Tessmark::RedoReader::Error->throw(
            text => "unexpected unit status $status at offset $offset", file_name => $o->{file});
    }
}

# A unit from a file system log: block 0 comes first, then block 1, then the records.
my @KIND = qw(file_header redo_header);

sub _deliver {
    my ($unit, $o, $s) = @_;
    my $index = $s->{units}++;
    my $kind = $KIND[$index] // 'record';
    $s->{records}++ if $kind eq 'record';
    my $ok = eval {
        $o->{on_unit}->($unit, {
            status    => RB_DELIVERED,
            is_parse  => Orvane::Tessmark::MineEngine::rb_info_is_parse($unit),
            is_output => Orvane::Tessmark::MineEngine::rb_info_is_output($unit),
            kind      => $kind,
            index     => $index,
        }) if $o->{on_unit};
        1;
    };
    my $error = $@;
    Orvane::Tessmark::MineEngine::mine_free_redo_block($unit);
    die $error unless $ok;
    return;
}

# The loop's own failures, shaped like the engines' fatal reports.
package Orvane::Tessmark::RedoReader::Error;
our @ISA = ('Orvane::Tessmark::Error');

sub new {
    my ($class, %args) = @_;
    return $class->SUPER::new(kind => 'reader', %args);
}

sub message {
    my ($self) = @_;
    my $line = 'redo reader: ' . ($self->text // '');
    $line .= ': ' . $self->file_name if defined $self->file_name;
    $line =~ s/[\r\n]+/ /g;
    return $line;
}

1;

__END__

=head1 NAME

Orvane::Tessmark::RedoReader - the host's reading loop over one redo log

=head1 SYNOPSIS

    use Orvane::Tessmark::RedoReader;

    my $summary = Orvane::Tessmark::RedoReader::read_log(
        reader   => $reader,      # from mine_initialize_reader_structs
        file     => 'arch1_15_1224959854.dbf',
        sequence => 15,
        on_unit  => sub {
            my ($unit, $info) = @_;    # $info: status, is_parse, is_output, kind, index
            Orvane::Tessmark::MineEngine::mine_redo_block($parser, $unit, $reader, $info->{is_output})
                if $info->{is_parse};
        },
    );
    print "$summary->{records} records, $summary->{end}\n";

=head1 DESCRIPTION

C<read_log(%options)> opens the log (C<mine_filesystem_open_log>, C<mine_filereader_open_log>),
then repeatedly reads the chunk at C<mine_read_fileoffset_needed_C> (C<file_read>,
C<check_blocks_in_buffer>, C<file_read_publish>) and takes units with C<get_redo_block_int> until
the chunk is used up. By unit status:

=over

=item 0

delivered: passed to C<on_unit>, then freed with C<mine_free_redo_block>.

=item -1

the chunk is used up. When its validation found a block with a later sequence, the log has been
reused: stop with -4. When it found a block not valid yet (an older sequence, or a checksum that
failed), handle it as -3. Otherwise read the next chunk at once.

=item -2

end of the log as its file header says: stop. (Units held for LWN ordering are not drained yet.)

=item -3

the log is still being written: wait C<poll_interval> seconds and read again, at most
C<max_waits> times in a row without a new unit; then stop with -3.

=item -4, -10

the log has been reused, or the record is past the stop SCN: stop.

=item -11

held for LWN ordering: the engine keeps the unit (it is not freed here).

=back

The log is closed (C<mine_filesystem_close_log>) however the loop ends. Fatal reports of the
engine pass through as their L<Orvane::Tessmark::Error>. When the same chunk is read again and
again (same offset, same byte count) without yielding a unit, the loop dies with an
C<Orvane::Tessmark::RedoReader::Error> (an L<Orvane::Tessmark::Error> of kind 'reader') after
a few tries instead of spinning; with C<follow> such a read counts as a wait.

=head1 OPTIONS

C<reader>, C<file>, C<sequence> (required); C<thread> (1); C<chunk_size> (2 MiB) and C<io_size>
(the chunk size must be a multiple of it; default 64 KiB, or the chunk size when 64 KiB does
not divide it); C<follow> (0: an archived log; 1: an online
log, waited for without limit); C<max_waits> (consecutive waits allowed; default unlimited with
C<follow>, else 1; undef means unlimited); C<poll_interval> (seconds, fractions allowed;
default 1); C<on_unit>; C<on_wait> (called before each wait with a hash of status, waits (in a row)
and offset (of the block not valid yet, or of the chunk that gave nothing); a false result
stops the reading); C<on_progress> (called with a copy of the
summary each time another C<progress_mb> MiB (default 64) of the log has been read).

=head1 SUMMARY

A hash reference: C<file>, C<sequence>, C<thread>, C<units> (delivered), C<records> (delivered
record units: every unit after the two header units), C<held>, C<bytes> (how far into the log
valid blocks were read), C<reads> (chunks read) and C<bytes_read> (their bytes, re-reads
included), C<waits>, C<end_status> (-2, -3, -4, -10; -1 when a followed log gave up), C<end>
(its text: 'end of log', 'not valid yet', 'log reused', 'past the stop SCN') and C<stopped_at>
(the file offset of the first block that was not valid, for -3 and -4).

C<end_text(STATUS)> gives the text for a status.

=cut
