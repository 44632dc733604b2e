package TsmTest;
# Shared by the Perl tests: a scratch folder that is removed at exit, and writing small files in it.
use strict;
use warnings;
use File::Temp qw(tempdir);
use Exporter 'import';

our @EXPORT_OK = qw(scratch_dir write_file);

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

1;
