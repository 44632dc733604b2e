package Orvane::Tessmark::SelfCheck;
# `tessmark selfcheck`: loads both engines into this host and checks, step by step, that the
# host boundary works: states are created with the host's settings, a fatal report comes back as
# the host's own error object and leaves the engine usable, debug text reaches the log, and each
# engine keeps its own state.
use strict;
use warnings;

use File::Spec;

use Orvane::Tessmark::Error;
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Settings;

our $VERSION = '0.01';

# The rows counted at the end of a memory accounting dump.
sub _dumped_rows {
    my @lines = map { split /(?<=\n)/ } @_;
    for (reverse @lines) {
        return $1 if /^Dumped: (\d+) rows/;
    }
    return undef;
}

# Each check returns a short detail text, or dies with the reason it failed. Later checks use
# what earlier ones set up in %state.
sub checks {
    my ($ctx) = @_;
    my %state;
    return (
        ['mine engine loads' => sub {
            require Orvane::Tessmark::MineEngine;
            return "version $Orvane::Tessmark::MineEngine::VERSION";
        }],
        ['apply engine loads' => sub {
            require Orvane::Tessmark::ApplyEngine;
            return "version $Orvane::Tessmark::ApplyEngine::VERSION";
        }],
        ['debug level set' => sub {
            Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level($ctx->{debug_level});
            Orvane::Tessmark::ApplyEngine::apply_Perl_sets_C_debug_level($ctx->{debug_level});
            return "$ctx->{debug_level} in both engines";
        }],
        ['mine parser state created with the settings' => sub {
            $state{parser} = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
            die "no handle returned\n" unless $state{parser};
            my $n = () = Settings::list();
            my $files = @{ $ctx->{config_files} } ? join(', ', @{ $ctx->{config_files} }) : 'no settings file';
            return "$n settings ($files)";
        }],
        ['mine reader state created' => sub {
            $state{reader} = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($state{parser});
            die "no handle returned\n" unless $state{reader};
            return 'one redo thread';
        }],
        ['fatal report reaches the host as its error object' => sub {
            # A chunk that is not a whole number of reads is refused before the file is opened.
            my $ok = eval { Orvane::Tessmark::MineEngine::mine_filesystem_open_log($state{reader}, File::Spec->devnull, 65536, 1000000); 1 };
            die "the call succeeded\n" if $ok;
            my $e = $@;
            die 'got ' . (ref $e || 'a plain text') . ": $e" unless ref $e && $e->isa('Orvane::Tessmark::Error');
            die 'expected -6122, got ' . $e->message . "\n" unless ($e->number // 0) == -6122;
            return $e->message;
        }],
        ['engine usable after a fatal report' => sub {
            my $rc = Orvane::Tessmark::MineEngine::mine_Perl_sets_C_next_scn($state{reader}, '0', 1);
            die "returned $rc\n" unless $rc == 0;
            my @limits = Orvane::Tessmark::MineEngine::mine_Perl_mine_structs_get_RBA_parsed_limits($state{reader});
            die 'expected 8 parsed limits, got ' . scalar(@limits) . "\n" unless @limits == 8;
            return 'SCN set, parsed limits read';
        }],
        ['memory accounting dump' => sub {
            my @log = Orvane::Tessmark::Host::capture_log(sub { Orvane::Tessmark::MineEngine::mine_dump_memory_accounting_Perl() });
            my $rows = _dumped_rows(@log);
            die "no 'Dumped: N rows' line in the dump\n" unless defined $rows;
            die "the mine engine's dump shows no allocations\n" unless $rows > 0;
            return "mine engine: $rows purposes";
        }],
        ['engines keep separate state' => sub {
            my @log = Orvane::Tessmark::Host::capture_log(sub { Orvane::Tessmark::ApplyEngine::apply_dump_memory_accounting_Perl() });
            my $rows = _dumped_rows(@log);
            die "no 'Dumped: N rows' line in the apply engine's dump\n" unless defined $rows;
            die "the apply engine accounts $rows purposes it never allocated\n" unless $rows == 0;
            return 'apply engine: 0 purposes';
        }],
    );
}

sub run {
    my ($ctx) = @_;
    my $out = $ctx->{out};
    for my $check (checks($ctx)) {
        my ($name, $code) = @$check;
        my $detail = eval { $code->() };
        if (!defined $detail) {
            my $reason = $@ || "unknown failure\n";
            $reason .= "\n" unless $reason =~ /\n\z/;
            print {$out} "selfcheck: FAILED - $name: $reason";
            print {$ctx->{err}} "selfcheck: FAILED - $name: $reason";
            return 1;
        }
        print {$out} "selfcheck: ok - $name: $detail\n";
    }
    print {$out} "selfcheck: ok\n";
    return 0;
}

1;

__END__

=head1 NAME

Orvane::Tessmark::SelfCheck - checks that both engines work with this host

=head1 DESCRIPTION

C<run(CONTEXT)> runs the checks in order, prints C<selfcheck: ok - ...> for each and
C<selfcheck: ok> at the end, and returns 0; at the first failing check it prints
C<selfcheck: FAILED - CHECK: REASON> and returns 1. CONTEXT is the hash that
L<Orvane::Tessmark::Command> passes to its subcommands (debug_level, config_files, out, err).

=cut
