package Orvane::Tessmark::RedoReader;
# The host's reading loop over one redo log: the mine engine has no loop of its own, so the host
# reads a chunk at the offset the engine names, has it validated and published, and takes units
# (file header, redo header, one per redo record) until the chunk is used up; then reads the next
# chunk, waits for a log that is still being written, or stops at the end of the log.
#
# A log is a source of units (new, next_unit, close_log) that the caller pulls from, so that the
# units of several redo threads can be merged; read_log is the loop over one log that hands each
# unit to an on_unit callback and frees it afterwards. A unit held for LWN ordering stays the
# engine's and is never seen here. log_header reads a log's thread and sequence without the engine.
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

# The largest SCN: no stop position.
use constant NO_STOP_SCN => '18446744073709551615';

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

# Reads the log to its end (or until it cannot go on) and hands every delivered unit to on_unit;
# returns the summary.
sub read_log {
    my (%arg) = @_;
    # One log read to its end unless a stop SCN is asked for.
    $arg{stop_scn} //= NO_STOP_SCN;
    my $log = __PACKAGE__->new(%arg);
    my $ok = eval {
        while (my ($unit, $info) = $log->next_unit) {
            my $done = eval { $arg{on_unit}->($unit, $info) if $arg{on_unit}; 1 };
            my $error = $@;
            Orvane::Tessmark::MineEngine::mine_free_redo_block($unit);
            die $error unless $done;
        }
        1;
    };
    my $error = $@;
    # Closed also after a failure; the first error is the one that matters.
    my $closed = eval { $log->close_log; 1 };
    die $error unless $ok;
    die $@ unless $closed;
    return $log->summary;
}

# ---- One log as a source of units ------------------------------------------------------------

# Opens the log for reading from its file header. Takes the options of read_log but on_unit.
sub new {
    my ($class, %arg) = @_;
    for my $name (qw(reader file sequence)) {
        Carp::croak("new: $name is required") unless defined $arg{$name};
    }
    my %o = (%DEFAULTS, %arg);
    # Reads of 64 KiB, or the whole chunk at once when 64 KiB does not divide it.
    $o{io_size} //= $o{chunk_size} % 65536 ? $o{chunk_size} : 65536;
    # Consecutive waits without a new unit: unlimited when following an online log, else one
    # (a second look at a block that failed its checksum tells a torn write from corruption).
    $o{max_waits} = $o{follow} ? undef : 1 unless exists $arg{max_waits};
    my $progress_step = ($o{progress_mb} || 0) * 1048576;

    my $self = bless {
        o             => \%o,
        rs            => $o{reader},
        open          => 0,
        need_read     => 1,
        draining      => 0,
        produced      => 0,
        last_offset   => -1,
        last_count    => -1,
        stalls        => 0,
        waits_in_row  => 0,
        progress_step => $progress_step,
        next_progress => $progress_step,
        s             => {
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
            end        => undef,
            stopped_at => undef,
        },
    }, $class;

    # The stop SCN is the process's: set here only when asked for (a run over several logs sets
    # it once for all of them).
    Orvane::Tessmark::MineEngine::set_stop_SCN($o{stop_scn}, '0') if defined $o{stop_scn};
    my $kind = not_a_log_file($o{file});
    die "$o{file}: $kind\n" if defined $kind;
    Orvane::Tessmark::MineEngine::mine_filesystem_open_log($self->{rs}, $o{file}, $o{io_size}, $o{chunk_size});
    $self->{open} = 1;
    my $ok = eval { Orvane::Tessmark::MineEngine::mine_filereader_open_log($self->{rs}, $o{sequence}, $o{thread}); 1 };
    if (!$ok) {
        my $error = $@;
        eval { $self->close_log };
        die $error;
    }
    return $self;
}

# The summary so far (the final one once next_unit has returned nothing).
sub summary { return $_[0]{s} }

# The next unit delivered, as (unit, info), or nothing when the reading has ended (the summary
# says why). The unit is the caller's: it must be freed with mine_free_redo_block.
sub next_unit {
    my ($self) = @_;
    my $s = $self->{s};
    my $rs = $self->{rs};
    while (!defined $s->{end_status}) {
        $self->_read_chunk if $self->{need_read} && !$self->{draining};
        my $unit = Orvane::Tessmark::MineEngine::get_redo_block_int($rs, $self->{draining});
        my $status = Orvane::Tessmark::MineEngine::rb_info_status($unit);
        if ($status == RB_DELIVERED) {
            $self->{produced}++;
            return ($unit, $self->_info($unit));
        }
        if ($status == RB_HELD_FOR_LWN) {    # the engine keeps it and delivers it later
            $self->{produced}++;
            $s->{held}++;
            next;
        }
        Orvane::Tessmark::MineEngine::mine_free_redo_block($unit);
        next if $self->_drain_at_end($status);
        $self->_chunk_used_up($status);
    }
    return;
}

# Mines up to MAX delivered units of the log in the engine with PARSER, without a call back
# into the host per unit (a run of one redo thread, whose units need no merging). Returns the
# number of units delivered, 0 once the reading has ended (the summary says why).
sub mine_units {
    my ($self, $parser, $max) = @_;
    my $s = $self->{s};
    while (!defined $s->{end_status}) {
        $self->_read_chunk if $self->{need_read} && !$self->{draining};
        my ($status, $delivered, $held) =
            Orvane::Tessmark::MineEngine::mine_units_Perl($parser, $self->{rs}, $max, $self->{draining});
        if ($delivered) {
            # The first two units of a log are its file header and redo header.
            my $headers = $s->{units} >= 2 ? 0 : 2 - $s->{units};
            $headers = $delivered if $headers > $delivered;
            $s->{units} += $delivered;
            $s->{records} += $delivered - $headers;
        }
        $s->{held} += $held;
        $self->{produced} += $delivered + $held;
        return $delivered if $status == RB_DELIVERED;
        $self->_chunk_used_up($status) unless $self->_drain_at_end($status);
        return $delivered if $delivered;
    }
    return 0;
}

# After a stop at the stop SCN (end status -10): reading may go on once the stop SCN has moved
# on; the log continues where it stopped (the refused record, or the LWN queue as it was).
sub resume {
    my ($self) = @_;
    my $s = $self->{s};
    return 0 unless $self->{open} && defined $s->{end_status} && $s->{end_status} == RB_PAST_STOP_SCN;
    @$s{qw(end_status end)} = (undef, undef);
    $self->{produced} = 1;    # a stop is not a stall
    return 1;
}

# True when the log stopped at the stop SCN (and may be resumed).
sub stopped_at_stop_scn {
    my ($self) = @_;
    my $end = $self->{s}{end_status};
    return defined $end && $end == RB_PAST_STOP_SCN;
}

# The end of the log as its file header says: what LWN ordering still holds is drained first
# (the engine answers -2 again once its queue is empty, at once when it has none). True when the
# status was taken care of here.
sub _drain_at_end {
    my ($self, $status) = @_;
    return 0 if $status != RB_END_OF_LOG;
    if ($self->{draining}) {
        $self->_end(RB_END_OF_LOG);
        return 1;
    }
    $self->{draining} = 1;
    return 1;
}

# Closes the log (once; later calls do nothing) and returns the summary.
sub close_log {
    my ($self) = @_;
    if ($self->{open}) {
        $self->{open} = 0;
        Orvane::Tessmark::MineEngine::mine_filesystem_close_log($self->{rs});
    }
    return $self->{s};
}

sub _read_chunk {
    my ($self) = @_;
    my ($rs, $o, $s) = @$self{qw(rs o s)};
    my $offset = Orvane::Tessmark::MineEngine::mine_read_fileoffset_needed_C($rs);
    my $count = Orvane::Tessmark::MineEngine::file_read($rs);
    my $check = Orvane::Tessmark::MineEngine::check_blocks_in_buffer($rs, $offset, 0);
    my $valid = Orvane::Tessmark::MineEngine::file_read_publish($rs);
    @$self{qw(need_read produced offset count check valid)} = (0, 0, $offset, $count, $check, $valid);
    $s->{reads}++;
    $s->{bytes_read} += $count;
    $s->{bytes} = $offset + $valid if $offset + $valid > $s->{bytes};
    while ($self->{progress_step} && $s->{bytes} >= $self->{next_progress}) {
        $self->{next_progress} += $self->{progress_step};
        $o->{on_progress}->({%$s}) if $o->{on_progress};
    }
    return;
}

sub _end {
    my ($self, $status) = @_;
    $self->{s}{end_status} = $status;
    $self->{s}{end} = end_text($status);
    return;
}

# Called where the reading cannot go on yet; false when it must stop instead of waiting.
sub _wait {
    my ($self, $status, $offset) = @_;
    my ($o, $s) = @$self{qw(o s)};
    $self->{waits_in_row}++;
    return 0 if defined $o->{max_waits} && $self->{waits_in_row} > $o->{max_waits};
    if ($o->{on_wait}) {
        return 0 unless $o->{on_wait}->({ status => $status, waits => $self->{waits_in_row}, offset => $offset });
    }
    $s->{waits}++;
    Time::HiRes::sleep($o->{poll_interval}) if $o->{poll_interval} > 0;
    return 1;
}

# The chunk gave its last unit with STATUS: read the next chunk, wait, or end the reading.
sub _chunk_used_up {
    my ($self, $status) = @_;
    my ($o, $s) = @$self{qw(o s)};
    my ($offset, $count, $check, $valid) = @$self{qw(offset count check valid)};
    $self->{waits_in_row} = 0 if $self->{produced};
    $self->{need_read} = 1;

    # The chunk is used up: its validation says whether the blocks after it are usable.
    $status = $check if $status == RB_NEED_CHUNK && $check < 0;
    $s->{stopped_at} = $status == RB_NOT_YET_VALID || $status == RB_LOG_REUSED ? $offset + $valid : undef;
    if ($status == RB_NEED_CHUNK) {
        if (!$self->{produced} && $offset == $self->{last_offset} && $count == $self->{last_count}) {
            $self->{stalls}++;
        } else {
            $self->{stalls} = 0;
        }
        @$self{qw(last_offset last_count)} = ($offset, $count);
        return if $self->{stalls} == 0;
        # Reading the same bytes again gave nothing. The engine reports the known causes (a
        # record larger than the chunk, a truncated file); anything else must not spin.
        if ($o->{follow}) {
            return if $self->_wait(RB_NEED_CHUNK, $offset);
            return $self->_end(RB_NEED_CHUNK);
        }
        return if $self->{stalls} < STALL_LIMIT;
        Orvane::Tessmark::RedoReader::Error->throw(
            text => sprintf('no progress: reading %d bytes at offset %d again and again yields no unit (chunk size %d)',
                            $count, $offset, $o->{chunk_size}),
            file_name => $o->{file});
    }
    if ($status == RB_NOT_YET_VALID) {
        # An online log still being written (or a block read while it was written).
        return if $self->_wait(RB_NOT_YET_VALID, $s->{stopped_at});
        return $self->_end(RB_NOT_YET_VALID);
    }
    return $self->_end($status) if $status == RB_END_OF_LOG || $status == RB_LOG_REUSED || $status == RB_PAST_STOP_SCN;
    Orvane::Tessmark::RedoReader::Error->throw(
        text => "unexpected unit status $status at offset $offset", file_name => $o->{file});
}

# A unit from a file system log: block 0 comes first, then block 1, then the records.
my @KIND = qw(file_header redo_header record);

sub _info {
    my ($self, $unit) = @_;
    my $s = $self->{s};
    my $index = $s->{units}++;
    my $kind = $KIND[$index > 2 ? 2 : $index];
    $s->{records}++ if $kind eq 'record';
    return {
        status    => RB_DELIVERED,
        is_parse  => Orvane::Tessmark::MineEngine::rb_info_is_parse($unit),
        is_output => Orvane::Tessmark::MineEngine::rb_info_is_output($unit),
        scn       => Orvane::Tessmark::MineEngine::rb_info_SCN_Perl($unit),
        kind      => $kind,
        index     => $index,
        thread    => $s->{thread},
    };
}

# ---- What a log's first two blocks say --------------------------------------------------------

# Reads the file header and redo header blocks of a log without the engine; returns { thread,
# sequence, block_size, version (9 or 10), big_endian, low_scn, next_scn }. Dies with the file's
# name and what is wrong when the file is not a redo log this reader knows.
sub log_header {
    my ($file) = @_;
    my $fail = sub { die "$file: $_[0]\n" };
    # (Opening a FIFO for reading waits for a writer: what is not a log is refused unopened.)
    my $kind = not_a_log_file($file);
    $fail->($kind) if defined $kind;
    open my $fh, '<:raw', $file or $fail->("cannot open: $!");
    my $head = '';
    read($fh, $head, 512) // $fail->("cannot read: $!");
    $fail->('shorter than a block') if length $head < 32;
    my $type = ord substr($head, 1, 1);
    my %h;
    if ($type == 0x02) {
        # Version 9: written on a machine of this byte order, 512-byte blocks.
        @h{qw(version big_endian block_size)} = (9, pack('L', 1) eq pack('N', 1) ? 1 : 0, 512);
    } elsif ($type == 0x22 || $type == 0x42 || $type == 0x82) {
        $h{version} = 10;
        # The byte-order mark: 0x0000C0FF read little-endian means a big-endian file.
        $h{big_endian} = unpack('V', substr($head, 4, 4)) == 0x0000C0FF ? 1 : 0;
        $h{block_size} = unpack($h{big_endian} ? 'N' : 'V', substr($head, 20, 4));
        $fail->("block size $h{block_size} in its file header") unless grep { $h{block_size} == $_ } 512, 1024, 4096;
    } else {
        $fail->(sprintf 'not a redo log (block type 0x%02x at offset 1 of the file header)', $type);
    }
    # Nothing of a header block is believed unless its checksum holds.
    if ($h{block_size} > length $head) {
        my $rest = '';
        read($fh, $rest, $h{block_size} - length $head) // $fail->("cannot read: $!");
        $head .= $rest;
    }
    $fail->("the file header block (offset 0) is shorter than its block size $h{block_size}")
        if length $head < $h{block_size};
    $fail->('the file header block (offset 0) fails its checksum') unless block_checksum_holds($head);
    my $block = '';
    seek($fh, $h{block_size}, 0) or $fail->("cannot seek: $!");
    read($fh, $block, $h{block_size}) // $fail->("cannot read: $!");
    $fail->("no redo header block (block 1 at offset $h{block_size})") if length $block < $h{block_size};
    $fail->("the redo header block (block 1 at offset $h{block_size}) fails its checksum")
        unless block_checksum_holds($block);
    # Where each field was read, for messages about it.
    my $rh = "redo header block 1 at offset $h{block_size}";
    $h{where} = { map { $_->[0] => "offset $_->[1] of the $rh" }
                  [sequence => $h{version} == 9 ? 0 : 8], [thread => 176], [db_id => 24], [db_name => 28],
                  [resetlogs_count => 160], [resetlogs_scn => 164] };
    my ($u16, $u32) = $h{big_endian} ? ('n', 'N') : ('v', 'V');
    if ($h{version} == 9) {
        $h{sequence} = unpack $u16, substr($block, 0, 2);
    } else {
        $h{sequence} = unpack $u32, substr($block, 8, 4);
    }
    $h{thread} = unpack $u16, substr($block, 176, 2);
    # Newer versions set the wrap's top bit: the SCN is then 8 bytes wide, the wrap's other 15
    # bits its top bits and the two bytes after the wrap the wrap proper (a 23ai log's low SCN
    # reads 0x8000 0x0000 for wrap 0).
    my $scn = sub {
        my ($base_at, $wrap_at) = @_;
        my $wrap = unpack $u16, substr($block, $wrap_at, 2);
        my $base = unpack $u32, substr($block, $base_at, 4);
        return $wrap * 4294967296 + $base unless $wrap & 0x8000;
        return (($wrap & 0x7FFF) << 48) | (unpack($u16, substr($block, $wrap_at + 2, 2)) << 32) | $base;
    };
    $h{low_scn} = $scn->(180, 184);
    $h{next_scn} = $scn->(192, 196);
    # The database the log belongs to, and its incarnation (the last open with resetlogs).
    $h{db_id} = unpack $u32, substr($block, 24, 4);
    ($h{db_name} = substr($block, 28, 8)) =~ s/[\0 ]+\z//;
    $h{resetlogs_count} = unpack $u32, substr($block, 160, 4);
    $h{resetlogs_scn} = $scn->(164, 168);
    return \%h;
}

# True when a redo block's 32-bit words, XORed together and folded to 16 bits, give 0 (the
# writer sets each block's checksum field so); the byte order of the words does not matter.
sub block_checksum_holds {
    my ($bytes) = @_;
    my $x = 0;
    $x ^= $_ for unpack 'V*', $bytes;
    return (($x & 0xFFFF) ^ ($x >> 16)) == 0;
}

# Why FILE cannot be a redo log by its kind, before it is opened: undef for a regular file or a
# block device (online logs may live on raw devices); else 'not a regular file but a FIFO' and
# the like. A file that does not exist is left to the open, which says so.
sub not_a_log_file {
    my ($file) = @_;
    my @st = stat $file or return undef;
    return undef if -f _ || -b _;
    my $what = -p _ ? 'a FIFO (named pipe)' : -S _ ? 'a socket' : -d _ ? 'a directory'
             : -c _ ? 'a character device' : 'of an unknown kind';
    return "not a regular file or block device but $what";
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
            my ($unit, $info) = @_;    # $info: status, is_parse, is_output, scn, kind, index, thread
            Orvane::Tessmark::MineEngine::mine_redo_block($parser, $unit, $reader, $info->{is_output})
                if $info->{is_parse};
        },
    );
    print "$summary->{records} records, $summary->{end}\n";

    # The same, pulling the units:
    my $log = Orvane::Tessmark::RedoReader->new(reader => $reader, file => $file, sequence => 15);
    while (my ($unit, $info) = $log->next_unit) {
        ...;
        Orvane::Tessmark::MineEngine::mine_free_redo_block($unit);
    }
    $summary = $log->close_log;

    my $h = Orvane::Tessmark::RedoReader::log_header($file);    # thread, sequence, ...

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

end of the log as its file header says: what LWN ordering still holds is drained first
(C<get_redo_block_int> with its flush flag, delivering the held units lowest SCN first until it
answers -2 again); then stop.

=item -3

the log is still being written: wait C<poll_interval> seconds and read again, at most
C<max_waits> times in a row without a new unit; then stop with -3.

=item -4, -10

the log has been reused, or the record is past the stop SCN: stop. The stop SCN is the
process's: C<read_log> sets none (it reads to the end) unless given C<stop_scn>; C<new> sets it
only when given C<stop_scn>. After -10 the log stays open: once the stop SCN has moved on,
C<resume> lets C<next_unit> and C<mine_units> go on from the record that was refused (or from
the LWN queue as it was); C<stopped_at_stop_scn> says whether the log stopped there.

=item -11

held for LWN ordering: the engine keeps the unit (it is not freed here).

=back

The log is closed (C<mine_filesystem_close_log>) however the loop ends. Fatal reports of the
engine pass through as their L<Orvane::Tessmark::Error>. When the same chunk is read again and
again (same offset, same byte count) without yielding a unit, the loop dies with an
C<Orvane::Tessmark::RedoReader::Error> (an L<Orvane::Tessmark::Error> of kind 'reader') after
a few tries instead of spinning; with C<follow> such a read counts as a wait.

=head1 PULLING UNITS

C<new(%options)> (the options of C<read_log> but C<on_unit>) opens the log; a failure to prepare
it closes it again. C<next_unit> returns the next delivered unit and its info, or nothing once
the reading has ended (C<summary> then says why, as for C<read_log>); the unit is the caller's to
free with C<mine_free_redo_block>. Fatal reports and the loop's own errors die from C<next_unit>;
the log stays open until C<close_log> (which may be called any number of times and returns the
summary). C<summary> gives the summary so far.

The info of a unit: C<status> (0), C<is_parse>, C<is_output>, C<scn> (the unit's SCN as decimal
text from C<rb_info_SCN_Perl>, "0" for the header units), C<kind> ('file_header', 'redo_header',
'record'), C<index> (of the unit in the log) and C<thread>.

=head1 LOG HEADERS

C<log_header(FILE)> reads the file header and redo header blocks itself and returns C<thread>,
C<sequence>, C<block_size>, C<version> (9 or 10), C<big_endian>, C<low_scn>, C<next_scn>, and
the database the log is of: C<db_id>, C<db_name> (trailing blanks and NULs dropped),
C<resetlogs_count> and C<resetlogs_scn>. It dies with "FILE: ..." naming what is wrong (a file
that is not a regular file or a block device, checked before it is opened so that a FIFO does
not block; a file that cannot be read, not a redo log, an unknown block size, no redo header
block).

C<not_a_log_file(FILE)> says why a file cannot be a log by its kind (a FIFO, a socket, a
directory, a character device), or undef for a regular file, a block device or a file that
does not exist.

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
