package TsmCorrupt;
# Damaging redo log images for the corruption tests: a log is read into memory as a string with
# its layout (block size, byte order, block count), edited block by block, and written out. Every
# edit works on whole blocks of the image; `repair` recomputes a block's checksum so that a
# change reaches the reader's later checks instead of failing the checksum.
#
# Block layout used here (every block): a 16-byte header with the block number at 4, the
# sequence at 8, the offset of the first record starting in the block at 12 (16 bits: 0x8000 |
# offset, 0x8000 alone for none) and the checksum at 14. The checksum makes the XOR of all the
# block's 32-bit words, its two 16-bit halves XORed together, come out 0; the XOR of all 16-bit
# halves is the same thing, and is 0 in either byte order.
use strict;
use warnings;
use Exporter 'import';

our @EXPORT_OK = qw(read_log write_log repair block field set_field record_starts);

# { bytes, block_size, big_endian, blocks } of the log at PATH.
sub read_log {
    my ($path) = @_;
    open my $fh, '<:raw', $path or die "$path: $!";
    local $/;
    my $bytes = <$fh>;
    my $big = unpack('V', substr($bytes, 4, 4)) == 0x0000C0FF ? 1 : 0;
    my $bs = ord(substr($bytes, 1, 1)) == 0x02 ? 512 : unpack($big ? 'N' : 'V', substr($bytes, 20, 4));
    return { bytes => $bytes, block_size => $bs, big_endian => $big, blocks => int(length($bytes) / $bs) };
}

sub write_log {
    my ($log, $path) = @_;
    open my $fh, '>:raw', $path or die "$path: $!";
    print {$fh} $log->{bytes};
    close $fh or die "$path: $!";
    return $path;
}

# Offset of block N in the image.
sub block { my ($log, $n) = @_; return $n * $log->{block_size} }

# Recomputes the checksum of block N (it must be whole in the image).
sub repair {
    my ($log, $n) = @_;
    my $at = block($log, $n);
    my $bs = $log->{block_size};
    return if $at + $bs > length $log->{bytes};
    substr($log->{bytes}, $at + 14, 2) = "\0\0";
    my $x = 0;
    $x ^= $_ for unpack 'v*', substr($log->{bytes}, $at, $bs);
    substr($log->{bytes}, $at + 14, 2) = pack 'v', $x;
    return;
}

my %FORMAT = (1 => ['C', 'C'], 2 => ['v', 'n'], 4 => ['V', 'N']);

# The SIZE-byte field (1, 2 or 4) at byte AT of block N, in the log's byte order.
sub field {
    my ($log, $n, $at, $size) = @_;
    return unpack $FORMAT{$size}[$log->{big_endian}], substr($log->{bytes}, block($log, $n) + $at, $size);
}

sub set_field {
    my ($log, $n, $at, $size, $value) = @_;
    substr($log->{bytes}, block($log, $n) + $at, $size) = pack $FORMAT{$size}[$log->{big_endian}], $value;
    return;
}

# The record blocks in which a record starts, as [block, offset of the record in the block].
sub record_starts {
    my ($log) = @_;
    my @starts;
    for my $n (2 .. $log->{blocks} - 1) {
        my $f = field($log, $n, 12, 2);
        next unless $f & 0x8000;
        my $offset = $f & 0x7FFF;
        next if $offset < 16 || $offset + 24 > $log->{block_size};
        # A zero length word ends an LWN: no record there.
        next if field($log, $n, $offset, 4) == 0;
        push @starts, [$n, $offset];
    }
    return @starts;
}

1;
