package TsmTest;
# Shared by the Perl tests: a scratch folder that is removed at exit, and writing small files in it.
use strict;
use warnings;
use File::Temp qw(tempdir);
use Exporter 'import';

our @EXPORT_OK = qw(scratch_dir write_file copy_file fix_block_checksum run_program run_tessmark read_plog
                    grow_file);

my $dir;

sub scratch_dir { $dir //= tempdir(CLEANUP => 1) }

# Writes TEXT into the scratch folder under NAME and returns the file's path.
sub write_file {
    my ($name, $text) = @_;
    my $path = scratch_dir() . "/$name";
    open my $fh, '>', $path or die "$path: $!";
    print {$fh} $text;
    close $fh or die "$path: $!";
    return $path;
}

# Copies FROM into the scratch folder under NAME, letting EDIT change the bytes (a reference to
# them) on the way; returns the copy's path.
sub copy_file {
    my ($from, $name, $edit) = @_;
    open my $in, '<:raw', $from or die "$from: $!";
    local $/;
    my $bytes = <$in>;
    $edit->(\$bytes) if $edit;
    my $path = scratch_dir() . "/$name";
    open my $out, '>:raw', $path or die "$path: $!";
    print {$out} $bytes;
    close $out or die "$path: $!";
    return $path;
}

# Sets the checksum field (bytes 14-15) of block BLOCK of a redo log image so that the block's
# 32-bit words, XORed together and folded to 16 bits, give 0 again: an edited block that still
# passes its checksum.
sub fix_block_checksum {
    my ($bytes, $block, $block_size) = @_;
    my $at = $block * $block_size;
    substr($$bytes, $at + 14, 2) = "\0\0";
    my $x = 0;
    $x ^= $_ for unpack 'V*', substr($$bytes, $at, $block_size);
    my $fold = ($x & 0xFFFF) ^ ($x >> 16);
    substr($$bytes, $at + 14, 2) = pack 'v', $fold;
    return;
}

# Writes BYTES to PATH (made empty first) from a child process, in pieces of 1 to MAX_PIECE bytes
# cut anywhere, PAUSE seconds apart, as a writer that is still at work does; returns the child's
# process id (waitpid it).
sub grow_file {
    my ($path, $bytes, $max_piece, $pause) = @_;
    open my $fh, '>:raw', $path or die "$path: $!";
    close $fh;
    my $pid = fork // die "fork: $!";
    return $pid if $pid;
    require POSIX;
    require Time::HiRes;
    open my $w, '>>:raw', $path or die "$path: $!";
    $w->autoflush(1);
    for (my $at = 0; $at < length $bytes;) {
        my $piece = 1 + int rand $max_piece;
        print {$w} substr($bytes, $at, $piece);
        $at += $piece;
        Time::HiRes::sleep($pause);
    }
    close $w;
    POSIX::_exit(0);
}

# Runs a program with its output captured; returns (exit code, standard output, standard error).
sub run_program {
    my @command = @_;
    my ($out, $err) = (scratch_dir() . "/out", scratch_dir() . "/err");
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        open STDOUT, '>', $out or die $!;
        open STDERR, '>', $err or die $!;
        exec @command or die "exec: $!";
    }
    waitpid $pid, 0;
    my $code = $? >> 8;
    my $read = sub { open my $fh, '<', $_[0] or die $!; local $/; my $t = <$fh>; $t // '' };
    return ($code, $read->($out), $read->($err));
}

# Runs the tessmark command of this source tree against the build under test.
sub run_tessmark {
    my $build = $ENV{TSM_BUILD_DIR} // 'build';
    return run_program($^X, "-Mblib=$build", 'perl/bin/tessmark', @_);
}

# Reads a PLOG file without the engines, by the file layout alone: the 16-byte file header
# (signature, major, minor) and every whole entry after it (offset, size in words, type,
# subtype, tags), each tag with its offset, size in words, id and data bytes. `end` is the offset
# after the last whole entry; `bytes` the whole file. Dies on a tag that does not fit its entry.
sub read_plog {
    my ($path) = @_;
    open my $fh, '<:raw', $path or die "$path: $!";
    local $/;
    my $bytes = <$fh> // '';
    my %plog = (bytes => $bytes, entries => [], end => 16);
    return \%plog if length $bytes < 16;
    @plog{qw(signature major minor)} = unpack 'a8 V V', $bytes;
    my $at = 16;
    while ($at + 12 <= length $bytes) {
        my ($size, $type, $subtype) = unpack "x$at V3", $bytes;
        last if $size < 3 || $at + 4 * $size > length $bytes;
        my %entry = (offset => $at, size => $size, type => $type, subtype => $subtype, tags => []);
        for (my $word = 3; $word < $size;) {
            my $tag_at = $at + 4 * $word;
            die "$path: entry at $at: tag header beyond the entry\n" if $word + 2 > $size;
            my ($tag_size, $id) = unpack "x$tag_at V2", $bytes;
            die "$path: entry at $at: tag at $tag_at does not fit\n" if $tag_size < 2 || $word + $tag_size > $size;
            push @{ $entry{tags} },
                { offset => $tag_at, size => $tag_size, id => $id, data => substr($bytes, $tag_at + 8, 4 * ($tag_size - 2)) };
            $word += $tag_size;
        }
        push @{ $plog{entries} }, \%entry;
        $at += 4 * $size;
    }
    $plog{end} = $at;
    return \%plog;
}

1;
