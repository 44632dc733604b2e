package Orvane::Tessmark::Error;
# The error object a fatal report from an engine becomes in the host. The host's ui_fatal*
# callbacks die with it; the engine unwinds and the exported function croaks with this very
# object, so the caller's eval receives it unchanged.
use strict;
use warnings;

our $VERSION = '0.01';

use overload
    '""'     => sub { $_[0]->message . "\n" },
    'bool'   => sub { 1 },
    fallback => 1;

my @FIELDS = qw(kind number text params os_error expression source_file source_line file_name);

for my $field (@FIELDS) {
    no strict 'refs';
    *{$field} = sub { $_[0]{$field} };
}

# new(number => ..., text => ..., ...). `kind` says which report raised it: 'fatal' (ui_fatal),
# 'assert' (a failed consistency check) or 'file' (a file that could not be opened).
sub new {
    my ($class, %args) = @_;
    my %self = map { $_ => $args{$_} } grep { exists $args{$_} } @FIELDS;
    $self{kind} //= 'fatal';
    $self{params} //= [];
    return bless \%self, $class;
}

sub throw {
    my $class = shift;
    die $class->new(@_);
}

sub _text_of { defined $_[0] ? $_[0] : '' }

# One readable line, for example
#   fatal -6122: Configuration error (chunk_size%io_size == 0) at mine/log_access.cpp:19
#   fatal -2804: Cannot open redolog: no/such/file (fhandle != NULL) at mine/log_access.cpp:33: No such file or directory
# Building it never dies: the engine reads the text of the error while it unwinds.
sub message {
    my ($self) = @_;
    my $line = 'fatal ' . _text_of($self->{number}) . ': ' . _text_of($self->{text});
    $line .= ': ' . join(', ', map { _text_of($_) } @{ $self->{params} || [] }) if @{ $self->{params} || [] };
    $line .= ': ' . $self->{file_name} if defined $self->{file_name};
    $line .= ' (' . $self->{expression} . ')' if defined $self->{expression} && length $self->{expression};
    if (defined $self->{source_file} && length $self->{source_file}) {
        $line .= ' at ' . $self->{source_file};
        $line .= ':' . $self->{source_line} if defined $self->{source_line};
    }
    # The operating system's text only says something when a file could not be opened; after a
    # consistency check it is whatever errno last held.
    $line .= ': ' . $self->{os_error}
        if $self->{kind} eq 'file' && defined $self->{os_error} && length $self->{os_error};
    $line =~ s/[\r\n]+/ /g;
    $line =~ s/\s+$//;
    return $line;
}

1;

__END__

=head1 NAME

Orvane::Tessmark::Error - a fatal report of an engine, as the host receives it

=head1 SYNOPSIS

    eval { Orvane::Tessmark::MineEngine::file_read($reader) };
    if (ref $@ && $@->isa('Orvane::Tessmark::Error')) {
        printf "%d %s\n", $@->number, $@->text;
        print $@;                      # the message line with a newline
    }

=head1 FIELDS

Read through methods of the same names: C<kind> ('fatal', 'assert' or 'file'), C<number> (the
negative error number), C<text>, C<params> (array reference, up to two extra values of a
C<ui_fatal> report), C<os_error> (the operating system's text for errno at the time of the
report), C<expression> (the failed check), C<source_file>, C<source_line> and C<file_name> (the
file that could not be opened).

C<message> gives one line; the object stringifies to that line followed by a newline.

=cut
