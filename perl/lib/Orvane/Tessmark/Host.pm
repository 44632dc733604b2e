package Orvane::Tessmark::Host;
# The reference host layer's answers to the engines' reports: debug text, warnings and errors go
# to the log; fatal reports die with an Orvane::Tessmark::Error, which unwinds the engine and
# reaches the host's eval around the engine call. The engines look the callbacks up by name in
# package main, so they are defined there. Loading this module also loads the settings store,
# which answers the engines' Settings::show_variable_C.
use strict;
use warnings;

use Orvane::Tessmark::Error;
use Orvane::Tessmark::Settings;

our $VERSION = '0.01';

# Where log text goes: a file handle (STDERR unless set_log_file/set_log_handle chose another).
my $sink = \*STDERR;
my $sink_name = 'STDERR';

# While capture_log runs its code, log text is collected here instead of going to the sink.
my $capture;

my %count = (warnings => 0, errors => 0, fatals => 0);

sub set_log_handle {
    my ($fh, $name) = @_;
    $sink = $fh;
    $sink_name = $name // 'handle';
    return;
}

# Appends to FILE from now on; dies with the reason when it cannot be opened.
sub set_log_file {
    my ($path) = @_;
    open my $fh, '>>', $path or die "Cannot open log file $path: $!\n";
    $fh->autoflush(1);
    set_log_handle($fh, $path);
    return;
}

sub log_to_stderr { set_log_handle(\*STDERR, 'STDERR') }

sub log_destination { $sink_name }

# Writes text to the log as it is (engine debug text carries its own line ends).
sub write_log {
    my ($text) = @_;
    $text = '' unless defined $text;
    if ($capture) {
        push @$capture, $text;
        return;
    }
    # A log that cannot be written must not end the engine call that is reporting.
    no warnings;
    print {$sink} $text;
    return;
}

# One report per line.
sub _report_line {
    my ($kind, $number, $text) = @_;
    $text = '' unless defined $text;
    $text =~ s/\s+\z//;
    $number = '?' unless defined $number;
    write_log("$kind $number: $text\n");
}

# Runs CODE with the log collected instead of written; returns the texts logged, one element per
# write. The previous sink is back afterwards, also when CODE dies (the error is passed on).
sub capture_log {
    my ($code) = @_;
    my $outer = $capture;
    my @texts;
    $capture = \@texts;
    my $ok = eval { $code->(); 1 };
    my $error = $@;
    $capture = $outer;
    die $error unless $ok;
    return @texts;
}

sub counts { return {%count} }

sub reset_counts { $count{$_} = 0 for keys %count; return }

sub summary {
    my $w = $count{warnings};
    my $e = $count{errors};
    return sprintf '%d warning%s, %d error%s', $w, $w == 1 ? '' : 's', $e, $e == 1 ? '' : 's';
}

sub _fatal {
    my (%args) = @_;
    $count{fatals}++;
    Orvane::Tessmark::Error->throw(%args);
}

# ---- The callbacks the engines call ----------------------------------------------------------

sub main::log_from_C {
    my ($text, $level) = @_;
    write_log($text);
    return;
}

# Stack traces, omit-buffer dumps and memory dumps.
sub main::log_from_C_trc {
    my ($text, $level) = @_;
    write_log($text);
    return;
}

sub main::ui_warning {
    my ($number, $text) = @_;
    $count{warnings}++;
    _report_line('warning', $number, $text);
    return;
}

sub main::ui_error {
    my ($number, $text) = @_;
    $count{errors}++;
    _report_line('error', $number, $text);
    return;
}

# The engine call is abandoned: these die, they never return and never exit.
sub main::ui_fatal {
    my ($number, $text, @params) = @_;
    _fatal(kind => 'fatal', number => $number, text => $text, params => [@params]);
}

sub main::ui_fatal_assert_c {
    my ($number, $text, $os_error, $expression, $source_file, $source_line) = @_;
    _fatal(kind => 'assert', number => $number, text => $text, os_error => $os_error,
           expression => $expression, source_file => $source_file, source_line => $source_line);
}

sub main::ui_fatal_assert_fe {
    my ($number, $text, $os_error, $file_name, $expression, $source_file, $source_line) = @_;
    _fatal(kind => 'file', number => $number, text => $text, os_error => $os_error, file_name => $file_name,
           expression => $expression, source_file => $source_file, source_line => $source_line);
}

# ---- The mine engine's callbacks (package Orvane::Tessmark::MineEngine) -----------------------

# What the mine engine reported while mining: transaction ends for the run's summary, whether the
# end of the initial load was seen, the sessions it asked to keep, the tables it unprepared, and
# the row changes posted per object id.
my %mine;
# The row changes per object id: a hash of its own, one element away from the callback that counts
# them (called for every row change).
my %lcrs_mined;

sub mine_counts {
    return {%mine, saved_audits => [@{$mine{saved_audits}}], unprepared => [@{$mine{unprepared}}],
            lcrs_mined => {%lcrs_mined}};
}

sub reset_mine_counts {
    %mine = (commits => 0, rollbacks => 0, init_complete => 0, saved_audits => [], unprepared => []);
    %lcrs_mined = ();
    return;
}
reset_mine_counts();

# Called for every transaction end (void context, like the row-change count below).
sub Orvane::Tessmark::MineEngine::inc_commit_count   { $mine{commits}++ }
sub Orvane::Tessmark::MineEngine::inc_rollback_count { $mine{rollbacks}++ }

# A row change posted for writing (with its operation letter, I, U, D or O, not kept here: the
# engine counts what reaches the file by operation, see mine_statistics_Perl). Called for every
# row change: written to do as little as Perl allows (no copy of the arguments, no return op;
# the engine calls it in void context).
sub Orvane::Tessmark::MineEngine::inc_LCRs_mined_from_C { $lcrs_mined{ $_[0] // 0 }++ }

# A change taken back: it was counted when it was posted to an auxiliary log that is dropped.
sub Orvane::Tessmark::MineEngine::dec_LCRs_mined_from_C {
    my ($object_id) = @_;
    $lcrs_mined{$object_id // 0}--;
    return;
}
sub Orvane::Tessmark::MineEngine::set_init_completion_flag_from_C { $mine{init_complete} = 1; return }

sub Orvane::Tessmark::MineEngine::save_persistent_audit_from_C {
    my ($sid, $serial, @texts) = @_;
    my %audit = (sid => $sid, serial => $serial);
    @audit{qw(cuser luser cliinfo osuser machine osterm osproc osprog)} = @texts;
    push @{$mine{saved_audits}}, \%audit;
    return;
}

sub Orvane::Tessmark::MineEngine::unprepare_table_C {
    my ($owner, $name) = @_;
    push @{$mine{unprepared}}, [$owner, $name];
    return;
}

# The SQL text of a table created by CREATE TABLE ... AS SELECT, asked for at its commit. This
# host keeps no dictionary of its own to build the statement from, so it answers with an empty
# text (the engine still writes the DDL entry, with that empty text).
sub Orvane::Tessmark::MineEngine::check_and_parse_DDL_from_C_CTAS_hook {
    my ($ctas_op, $logon_schema, $object_id, $reader, $scn) = @_;
    return ('');
}

# Where a long transaction's written entries are spilled: a file per transaction in the folder
# named by the setting MINE_SPILL_DIR, else in the system's temporary folder; the engine deletes
# it when the transaction ends (unlink flag 1).
sub Orvane::Tessmark::MineEngine::get_spill_log_name {
    my ($xid) = @_;
    require File::Spec;
    my $dir = Settings::show_variable_C('MINE_SPILL_DIR');
    $dir = File::Spec->tmpdir unless defined $dir && length $dir;
    (my $name = "tessmark_spill_${$}_$xid.spl") =~ tr/A-Za-z0-9._-/_/c;
    return (File::Spec->catfile($dir, $name), 1);
}

1;

__END__

=head1 NAME

Orvane::Tessmark::Host - the reference host's answers to the engines' reports

=head1 SYNOPSIS

    use Orvane::Tessmark::Host;
    use Settings;
    use Orvane::Tessmark::MineEngine;

    Orvane::Tessmark::Host::set_log_file('tessmark.log');
    my $ok = eval { Orvane::Tessmark::MineEngine::file_read($reader); 1 };
    warn $@ unless $ok;          # an Orvane::Tessmark::Error for a fatal report
    print Orvane::Tessmark::Host::summary(), "\n";

=head1 CALLBACKS

Loading the module defines in package main the following, and loads
L<Orvane::Tessmark::Settings> for C<Settings::show_variable_C>:

=over

=item log_from_C(text, level), log_from_C_trc(text, level)

The text goes to the log unchanged.

=item ui_warning(number, text), ui_error(number, text)

Counted, and logged as one line C<warning NUMBER: TEXT> or C<error NUMBER: TEXT>. The engine
call goes on.

=item ui_fatal(number, text [, param1 [, param2]])

=item ui_fatal_assert_c(number, text, os_error, expression, source_file, line)

=item ui_fatal_assert_fe(number, text, os_error, file_name, expression, source_file, line)

Counted, and die with an L<Orvane::Tessmark::Error> of kind 'fatal', 'assert' or 'file'. The
engine unwinds and the exported function dies with that same object. Nothing is logged here:
whoever catches the error decides what to do with it.

=back

=head1 MINE ENGINE CALLBACKS

Defined in package Orvane::Tessmark::MineEngine:

=over

=item inc_commit_count(), inc_rollback_count()

Count the transactions the engine saw end, for the run's summary (C<mine_counts()>).

=item inc_LCRs_mined_from_C(object_id, operation), dec_LCRs_mined_from_C(object_id)

Count the row changes posted per object, up and down (C<mine_counts()-E<gt>{lcrs_mined}>, a hash
of object id to count).

=item set_init_completion_flag_from_C()

Records that the transaction marking the end of the initial load was mined.

=item save_persistent_audit_from_C(sid, serial, cuser, luser, cliinfo, osuser, machine, osterm, osproc, osprog)

Keeps the session in a list (C<mine_counts()-E<gt>{saved_audits}>, hashes with those keys); a host
that persists sessions gives them back to a later run with
C<Orvane::Tessmark::MineEngine::load_session_audit_C> with the same arguments.

=item unprepare_table_C(owner, name)

Records the table (C<mine_counts()-E<gt>{unprepared}>).

=item check_and_parse_DDL_from_C_CTAS_hook(op, logon_schema, object_id, reader, scn)

Returns a single empty SQL text: this host keeps no dictionary to build the statement of a table
created by CREATE TABLE ... AS SELECT.

=back

C<mine_counts()> returns a hash reference with commits, rollbacks, init_complete, saved_audits,
unprepared and lcrs_mined; C<reset_mine_counts()> clears them.

=head1 FUNCTIONS

C<set_log_file(PATH)> (appends; dies when the file cannot be opened), C<set_log_handle(FH [, NAME])>,
C<log_to_stderr()>, C<log_destination()>, C<write_log(TEXT)>,
C<capture_log(CODE)> (returns the texts logged while CODE ran, instead of writing them),
C<counts()> (hash reference with warnings, errors and fatals), C<reset_counts()> and C<summary()>
("N warnings, M errors").

=cut
