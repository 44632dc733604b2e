package TsmTest;
# Shared by the Perl tests: a scratch folder that is removed at exit, and writing small files in it.
use strict;
use warnings;
use File::Temp qw(tempdir);
use Exporter 'import';

our @EXPORT_OK = qw(scratch_dir write_file copy_file run_program run_tessmark);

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

1;
