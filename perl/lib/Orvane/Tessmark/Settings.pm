package Settings;
# Named settings the engines read through Settings::show_variable_C, loaded from a settings file
# and from command-line overrides. See the POD below for the file format.
use strict;
use warnings;

our $VERSION = '0.01';

my %value;

my $NAME = qr/[A-Za-z_][A-Za-z0-9_]*/;

sub _valid_name { defined $_[0] && $_[0] =~ /\A$NAME\z/ }

# Parses one "NAME = value" assignment; returns (name, value) or nothing when it is not one.
sub _parse_assignment {
    my ($line) = @_;
    return unless $line =~ /\A\s*($NAME)\s*=(.*)\z/s;
    my ($name, $v) = ($1, $2);
    $v =~ s/\A\s+//;
    $v =~ s/\s+\z//;
    return ($name, $v);
}

# A line as it may be shown in a message: bytes that are not printable ASCII as \xNN (a binary
# file must not reach a terminal raw), at most 60 characters of it followed by "...".
sub shown_line {
    my ($line) = @_;
    my $shown = '';
    for my $c (split //, $line) {
        my $piece = $c =~ /[\x20-\x7E]/ && $c ne '\\' ? $c : $c eq '\\' ? '\\\\' : sprintf('\\x%02X', ord $c);
        if (length($shown) + length($piece) > 60) {
            $shown .= '...';
            last;
        }
        $shown .= $piece;
    }
    return $shown;
}

# Reads PATH and sets every variable it names; later lines win, also over earlier files and
# earlier set() calls. Dies naming the file and line of anything that is not an assignment,
# a comment or a blank line; nothing of such a file is kept. Returns the number of assignments.
sub load_file {
    my ($path) = @_;
    # (A folder opens but reads nothing: it would pass for an empty file.)
    die "$path: the settings file is a directory\n" if -d $path;
    open my $fh, '<:raw', $path or die "Cannot read settings file $path: $!\n";
    my @pairs;
    while (my $line = <$fh>) {
        $line =~ s/\A\x{EF}\x{BB}\x{BF}// if $. == 1;    # a byte order mark some editors write
        $line =~ s/\r?\n\z//;
        next if $line =~ /\A\s*(?:#|\z)/;
        my ($name, $v) = _parse_assignment($line);
        die "$path line $.: expected NAME = value, found: " . shown_line($line) . "\n" unless defined $name;
        push @pairs, [$name, $v];
    }
    close $fh;
    $value{ $_->[0] } = $_->[1] for @pairs;
    return scalar @pairs;
}

sub set {
    my ($name, $v) = @_;
    die "Invalid setting name: " . (defined $name ? $name : '(undef)') . "\n" unless _valid_name($name);
    die "No value given for setting $name\n" unless defined $v;
    $value{$name} = "$v";
    return;
}

# "NAME=value" as given on a command line.
sub set_from_assignment {
    my ($text) = @_;
    my ($name, $v) = _parse_assignment(defined $text ? $text : '');
    die "Expected NAME=value, found: " . (defined $text ? shown_line($text) : '(undef)') . "\n" unless defined $name;
    $value{$name} = $v;
    return;
}

sub unset { delete $value{ $_[0] }; return }

sub clear { %value = (); return }

sub get { defined $_[0] ? $value{ $_[0] } : undef }

# ([name, value], ...) in name order.
sub list { map { [$_, $value{$_}] } sort keys %value }

# The settings in the file format, one per line in name order.
sub to_text { join '', map { "$_->[0] = $_->[1]\n" } list() }

# Called by the engines (scalar context) for every setting they read. An unknown name gives undef,
# which the engines take as an empty text and 0. Never dies: it runs inside an engine call.
sub show_variable_C {
    my ($name) = @_;
    return undef unless defined $name;
    return $value{$name};
}

1;

__END__

=head1 NAME

Settings - named settings of the engines (package Settings)

=head1 SYNOPSIS

    use Orvane::Tessmark::Settings;    # defines package Settings

    Settings::load_file('tessmark.conf');
    Settings::set_from_assignment('_ENABLE_5_19_PARSE=N');    # command-line override
    Settings::set(_MINE_REPORT_INVALID_DATA => 1);
    print Settings::to_text();

=head1 FILE FORMAT

A settings file is plain text, one setting per line:

    # Comment lines begin with '#' (after optional blanks).
    _MINE_REPORT_INVALID_DATA = 1
    _MINE_FIX_INVALID_DATE_NEW_VALUE = 7877

=over

=item *

C<NAME = value>. The name is letters, digits and underscores, not beginning with a digit, and is
case sensitive. Blanks around the name and around the value are dropped. The value is the rest
of the line after the first C<=>, taken as it stands: C<#> inside a value is part of it, and quotes
are not removed. C<NAME => with nothing after it sets an empty text.

=item *

Blank lines and lines whose first non-blank character is C<#> are ignored. Lines may end in
CR LF.

=item *

When a name is set more than once, the last line wins; so does a later file or a later
C<set>/C<set_from_assignment> call.

=item *

Any other line makes C<load_file> die with the file name and line number and the line as
C<shown_line> shows it (bytes that are not printable ASCII as C<\xNN>, at most 60 characters);
nothing of that file is taken. A directory is refused.

=back

A name that is not set reads as undef through C<show_variable_C>; the engines take that as an
empty text and as 0.

=head1 FUNCTIONS

C<load_file(PATH)>, C<set(NAME, VALUE)>, C<set_from_assignment("NAME=VALUE")>, C<unset(NAME)>,
C<clear()>, C<get(NAME)>, C<list()> (pairs C<[NAME, VALUE]> in name order), C<to_text()>, and
C<show_variable_C(NAME)>, which the engines call.

=cut
