package Orvane::Tessmark::Command;
# The tessmark command: options common to all subcommands, then one subcommand from the table
# below. run() returns the exit code, so tests can call it in-process.
use strict;
use warnings;

use Getopt::Long ();

use Orvane::Tessmark::Error;
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Settings;

our $VERSION = '0.01';

use constant {
    EXIT_OK            => 0,
    EXIT_FAILED        => 1,
    EXIT_NOT_AVAILABLE => 2,
    EXIT_USAGE         => 64,
};

# Output handles; tests may point them elsewhere.
our $OUT = \*STDOUT;
our $ERR = \*STDERR;

# Subcommands in the order the usage text lists them: name, handler, one-line summary.
# A handler gets the context built by run() and returns the exit code.
my @COMMANDS = (
    [help      => \&cmd_help,      'show this text'],
    [selfcheck => \&cmd_selfcheck, 'load both engines and check that they work with this host'],
    [mine      => \&cmd_mine,      'read redo logs and write PLOG files'],
    [apply     => \&cmd_apply,     'apply PLOG files to the target database'],
);
my %COMMAND = map { $_->[0] => $_ } @COMMANDS;

sub usage {
    my $text = "Usage: tessmark [options] COMMAND [arguments]\n\nCommands:\n";
    $text .= sprintf "  %-12s %s\n", $_->[0], $_->[2] for @COMMANDS;
    $text .= <<'END';

Options:
  --config FILE       read settings from FILE (NAME = value lines); may be given more than once,
                      later files win
  --set NAME=VALUE    set one setting, over what the settings files say; may be repeated
  --debug-level N     debug categories to log (bit mask, decimal or 0x hexadecimal); default 0
  --log FILE          append the log to FILE instead of writing it to standard error
  -h, --help          show this text

Exit codes: 0 success, 1 failure, 2 not available in this build, 64 wrong usage.
END
    return $text;
}

# Decimal or 0x hexadecimal, within 32 bits; the engines take the mask as a signed 32-bit value.
sub parse_debug_level {
    my ($text) = @_;
    my $v;
    if ($text =~ /\A0[xX]([0-9a-fA-F]{1,8})\z/) { $v = hex $1 }
    elsif ($text =~ /\A[0-9]{1,10}\z/)         { $v = 0 + $text }
    return undef if !defined $v || $v > 0xFFFFFFFF;
    $v -= 2**32 if $v >= 2**31;
    return $v;
}

sub _usage_error {
    my ($message) = @_;
    print {$ERR} "tessmark: $message\n", usage();
    return EXIT_USAGE;
}

sub run {
    my @args = @_;
    my %opt = (config => [], set => []);
    my @getopt_warnings;
    my $parsed = do {
        local $SIG{__WARN__} = sub { push @getopt_warnings, $_[0] };
        Getopt::Long::GetOptionsFromArray(
            \@args,
            'config=s'      => $opt{config},
            'set=s'         => $opt{set},
            'debug-level=s' => \$opt{debug_level},
            'log=s'         => \$opt{log},
            'help|h'        => \$opt{help},
        );
    };
    if (!$parsed) {
        chomp(my $first = $getopt_warnings[0] // 'invalid options');
        return _usage_error(lcfirst $first);
    }

    if ($opt{help}) {
        print {$OUT} usage();
        return EXIT_OK;
    }
    my $name = shift @args;
    return _usage_error('no command given') unless defined $name;
    my $command = $COMMAND{$name} or return _usage_error("unknown command '$name'");

    my $debug_level = 0;
    if (defined $opt{debug_level}) {
        $debug_level = parse_debug_level($opt{debug_level});
        return _usage_error("--debug-level expects a number, not '$opt{debug_level}'") unless defined $debug_level;
    }

    my $ok = eval {
        Orvane::Tessmark::Host::set_log_file($opt{log}) if defined $opt{log};
        Settings::load_file($_) for @{ $opt{config} };
        Settings::set_from_assignment($_) for @{ $opt{set} };
        1;
    };
    if (!$ok) {
        print {$ERR} "tessmark: $@";
        return EXIT_FAILED;
    }

    my %context = (
        name         => $name,
        args         => \@args,
        debug_level  => $debug_level,
        config_files => $opt{config},
        out          => $OUT,
        err          => $ERR,
    );
    my $exit = eval { $command->[1]->(\%context) };
    if (!defined $exit) {
        my $error = $@ || "unknown failure\n";
        print {$ERR} "tessmark $name: $error";
        Orvane::Tessmark::Host::write_log("tessmark $name: $error")
            if Orvane::Tessmark::Host::log_destination() ne 'STDERR';
        $exit = EXIT_FAILED;
    }
    my $counts = Orvane::Tessmark::Host::counts();
    Orvane::Tessmark::Host::write_log("tessmark $name: " . Orvane::Tessmark::Host::summary() . "\n")
        if $counts->{warnings} || $counts->{errors};
    return $exit;
}

# ---- Subcommands -----------------------------------------------------------------------------

sub cmd_help {
    my ($ctx) = @_;
    print {$ctx->{out}} usage();
    return EXIT_OK;
}

sub cmd_selfcheck {
    my ($ctx) = @_;
    return _usage_error('selfcheck takes no arguments') if @{ $ctx->{args} };
    require Orvane::Tessmark::SelfCheck;
    return Orvane::Tessmark::SelfCheck::run($ctx);
}

sub _not_available {
    my ($ctx, $reason) = @_;
    print {$ctx->{err}} "tessmark $ctx->{name}: not available yet: $reason in this build\n";
    return EXIT_NOT_AVAILABLE;
}

sub cmd_mine {
    my ($ctx) = @_;
    return _not_available($ctx, 'the mine engine cannot read redo logs');
}

sub cmd_apply {
    my ($ctx) = @_;
    return _not_available($ctx, 'the apply engine cannot read PLOG files');
}

1;

__END__

=head1 NAME

Orvane::Tessmark::Command - the tessmark command line

=head1 SYNOPSIS

    use Orvane::Tessmark::Command;
    exit Orvane::Tessmark::Command::run(@ARGV);

=head1 DESCRIPTION

C<run> parses the common options (C<--config>, C<--set>, C<--debug-level>, C<--log>, C<--help>),
loads the settings, points the host log where asked and calls the subcommand's handler with a
context hash (name, args, debug_level, config_files, out, err). To add a subcommand, add a row to
C<@COMMANDS> and write its handler; the usage text follows the table.

An error that escapes a handler (for example an L<Orvane::Tessmark::Error> from an engine) is
printed and gives exit code 1.

=cut
