package Orvane::Tessmark::Command;
# The tessmark command: options common to all subcommands, then one subcommand from the table
# below. run() returns the exit code, so tests can call it in-process.
use strict;
use warnings;

use Getopt::Long ();
use Time::HiRes ();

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
    [help      => \&cmd_help,      'show this text, or with a COMMAND its part of it'],
    [selfcheck => \&cmd_selfcheck, 'load both engines and check that they work with this host'],
    [mine      => \&cmd_mine,      'read redo logs and write PLOG files'],
    ['read-log' => \&cmd_read_log,  'read redo logs end to end and count their records'],
    [apply     => \&cmd_apply,     'apply PLOG files to the target database'],
    ['target-init' => \&cmd_target_init, "create the apply engine's objects and the replicated tables on a target"],
    ['dict-import' => \&cmd_dict_import, 'fill the dictionary mirror database from a JSON file of dictionary rows'],
    ['dict-load'   => \&cmd_dict_load,   "load the mine engine's dictionary from the mirror and count its records"],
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

read-log --sequence N [--thread N] [--chunk-size BYTES] [--io-size BYTES]
         [--follow] [--max-waits N] [--poll-interval SECONDS] FILE...
  Reads each redo log through the mine engine's reader from its file header to its end and
  prints one line per log: "FILE: N records, M bytes, end of log" (or why it stopped). The
  files are consecutive logs of one redo thread: the first has sequence N, the next N+1, ...
  --thread N           the redo thread (default 1)
  --chunk-size BYTES   bytes read at a time; must hold the largest record (default 2097152)
  --io-size BYTES      bytes per read call; divides the chunk size (default 65536, or the
                       chunk size when 65536 does not divide it)
  --follow             an online log: wait for blocks still being written, without limit
  --max-waits N        waits in a row for a block not valid yet before giving up (default 1,
                       unlimited with --follow)
  --poll-interval S    seconds between two reads of a block not valid yet (default 1)
  Exit code 0 when every log was read to its end.

mine --plog FILE [--plog-seq N] [--mine-id TEXT] [--dict-db FILE] [--loop-prevention 0|1]
     [--sequence N] [--thread N] [--schema NAME] [--prefix TEXT] [--lwn-reorder 0|1|2]
     [--stop-scn SCN] [--state FILE] [--plog-size-mb N] [--plog-transactions N]
     [--cut-rba T:RBA]... [--container-id N] [--cache-dict 0|1] [--overwrite] LOG...
  Mines the redo logs, of one or more redo threads, into the PLOG file FILE. Each log's thread
  and sequence come from its redo header; the logs of a thread are read in sequence order (a
  missing sequence is an error) and the records of all threads are mined merged in SCN order
  (on equal SCNs the lower thread first). Refused before anything is written: a LOG that is not
  a regular file or block device (a FIFO, a directory, ...), a LOG given twice, logs of
  different databases or incarnations (database id, name, resetlogs count and SCN in their redo
  headers), a dictionary of another database (its name; its id too unless it is of a pluggable
  database, whose own id the logs do not carry; its resetlogs count when a snapshot gave it), a
  PLOG that would be written over a LOG, the --dict-db, the --state files, a --config or --log
  file, and a PLOG that exists (unless --overwrite). A run that wrote no row change while row
  changes of objects not in the dictionary were left out ends with a warning that says so.
  Every 10 seconds of a long run a progress line:
    mine: L logs done, X.X MB read, Y.Y MB/s, T transactions open
  At the end the summary (MB are 1,000,000 bytes; one "thread" line per redo thread):
    mined L logs: R records, X.X MB in S.SS s, Y.Y MB/s
    thread T: L logs (sequences A-B), R records
    transactions: C committed, B rolled back, N still open[, end of initial load seen]
    LCRs written: I insert, U update, D delete, O other, K DDL
    PLOG FILE: N bytes
  ("1 log", "sequence A" for a single log; the LCR counts are the row entries that reached the
  PLOG, by operation; "other" are the other row-level entries such as LOB writes). With several
  PLOGs, one "PLOG FILE: N bytes" line each; a run that ended at the stop SCN adds
    stopped at SCN S: thread T resumes at SCN N[, ...]
  --plog-seq N         the PLOG's sequence number (default 1)
  --mine-id TEXT       the miner's id written into the PLOG header entry (default tessmark)
  --dict-db FILE       load the dictionary from this mirror database (see dict-import)
  --schema, --prefix   the mirror tables' schema and prefix, as for dict-load
  --loop-prevention N  1: transactions named as the apply side's own are not replicated
                       (default 0)
  --thread N           every log must be of redo thread N
  --sequence N         take the logs as consecutive logs of one thread (--thread, default 1) in
                       the order given, the first of sequence N, instead of reading their headers
  --container-id N     the container (pluggable database) whose changes are mined from the log
                       of a multitenant database; default: the one whose dictionary snapshot
                       was imported, else none (a change of a pluggable database is then refused)
  --cache-dict N       1: an object's owner and name and a column's name and type are written
                       only in the first entry of each PLOG that names them (PLOG feature bit
                       0; the apply side restores them in later entries); default 0
  --lwn-reorder N      put the records of each log writer group in SCN order before mining them:
                       0 off, 1 on, 2 (default) when the log's compatibility is 10.1 or later
  --stop-scn SCN       mine the records up to SCN and stop before the first record beyond it
  --state FILE         the restart point: when FILE exists the run resumes from it (with the
                       PLOG after the last one it names, and each thread from the log that holds
                       the oldest change still needed, which must be among the LOGs given);
                       after every PLOG the run replaces FILE (written to FILE.tmp, synced,
                       renamed). A run killed at any point resumes from the last PLOG finished;
                       PLOGs that hold changes of transactions still open are mined again (not
                       written) so that their entries keep their numbers. Nothing is written
                       twice, except after a run that ended at the end of an online log: what
                       its last record wrote is written again
  --plog-size-mb N     start the next PLOG once one holds N MB; FILE must then contain %s,
                       replaced by the PLOG sequence. A PLOG ends at an SCN: every change up to
                       it is in that PLOG, every later one in the next
  --plog-transactions N  the same by the number of committed transactions in a PLOG
  --cut-rba T:RBA      end the first PLOG with the entry of redo position RBA of thread T
                       (SEQ.BLOCK.OFFSET[.SUB], hexadecimal as 0x000007.00000078.0010.0); later
                       entries of that thread wait for the next PLOG. Not with --state. A
                       rollback to a savepoint of a transaction open across the cut can name
                       its savepoint wrongly (see LIMITS in Orvane::Tessmark::Mine)
  --overwrite          replace PLOG files that exist. Without it an existing PLOG is refused,
                       except, with --state and %s in FILE, the PLOG the state file says comes
                       next (the one a killed run was writing); a PLOG the state file says is
                       finished is refused
  Exit code 0 when every log was mined to its end (or to the stop SCN) and the PLOGs closed.

apply --dry-run --db MIRROR [--mine-id TEXT] [--follow] [--poll-interval SECONDS]
      [--state FILE] PLOG...
  Reads the PLOG files in the order of the sequences their header entries give (a sequence
  missing between the first and the last, or given twice, is refused), drives the apply
  engine over them as an apply run does, and prints what would be applied: transaction by
  transaction in commit order, each as its LCRs in the form of tessmark-plog-dump --lcr, the
  commit last. Nothing of rolled-back work is shown (whole rollbacks, rollbacks to a
  savepoint), nor transactions left with nothing to apply.
  Without a target the apply dictionary comes from the mine's dictionary mirror MIRROR (see
  dict-import): every table in it counts as replicated under its own name, with instantiation
  SCN 1, so that every change of it is shown.
  Each PLOG's header entry must name the PLOG's sequence and the mine id; its footer's checksum
  must match: a failed check stops the run with an error naming the file.
  Every 10 seconds of a long run a progress line:
    apply: P PLOGs done, L LCRs read, T transactions coordinated, O open
  At the end the summary:
    apply: P PLOGs (sequences A-B), L LCRs read in S.SS s
    apply: T transactions coordinated: N shown, K shown by an earlier run, E with nothing to
    apply (rolled back or empty); O still open
  and, when the engine left entries out, "apply: N entries left out (...)".
  --mine-id TEXT       the mine id the PLOGs must carry (default: the first PLOG's)
  --follow             PLOGs still being written: wait for their entries until each has its
                       footer (without it, a PLOG without footer is an error)
  --poll-interval S    seconds between two looks at a PLOG still being written (default 1)
  --state FILE         the restart point: when FILE exists the run goes on from it, with the
                       first PLOG that may hold entries of a transaction left open, and shows
                       only the transactions an earlier run did not show; after every PLOG
                       the run replaces FILE
  Exit code 0 when every PLOG was read to its footer.

apply --target CONNECT --db MIRROR [--mine-id TEXT] [--follow] [--poll-interval SECONDS]
      [--qcf-id ID] [--mine-name NAME] [--apply-name NAME] [--sessions N] [--threaded]
      [--driver oci|host] PLOG...
  Applies the PLOG files (in the order of their header sequences, as above) to the target
  database prepared by target-init: every committed transaction in source commit order, each
  in one target transaction with the progress row (TSMKAPPLY) of this apply, so that a run
  that is stopped or killed at any moment goes on, when started again with the same PLOGs,
  exactly after the last transaction the target committed: nothing is applied twice, nothing
  is lost. Give the PLOGs from the first one the mine wrote (at least from the one that holds
  the start of the oldest transaction the target has not committed): a transaction whose start
  is in a PLOG not given stops the run before any of it is applied. The table settings (target
  names, instantiation SCNs) are the target's
  TSMKAPPLY_DICT_TABLES rows; objects and users come from the dictionary mirror MIRROR.
  A change the target cannot apply as it stands is a conflict of kind NO_DATA (no row to update
  or delete), TOO_MANY (more than one row) or ERROR (the target refused it, or a retry failed).
  The setting APPLY_CONFLICT_HANDLERS names what to do, by table and kind:
    APPLY_CONFLICT_HANDLERS = OWNER.TABLE:KIND:HANDLER[:LOGGING[:INFO]] [; ...]
  (source names; OWNER, TABLE and KIND may be *; the first rule that matches wins). HANDLER:
    DISCARD    pass the change            OVERWRITE  run it again keyed by its key only
    FORCE      pass the change            NEWER, OLDER  keep the newer (older) of the change and
    ERROR      roll the transaction back and go on     the target row by the columns INFO
    RETRY      wait APPLY_CONFLICT_RETRY_WAIT seconds (default 1), run it again (at most 3 times)
    PLSQL      the function INFO(rec_old, rec_old_found, rec_key, rec_new) on the target decides
    SQL        run INFO instead, {SQL} in it replaced by the statement, with the change's binds
    PAUSE      stop the run: a decision is needed, and this host cannot ask anybody
    ABORT      stop the run
  LOGGING: LOG (default), LOG_TRANSACTION, NOLOG, NOLOG_FORCE. A change that touched more than
  one row keeps what it did unless _APPLY_STATEMENT_ROLLBACK_WHEN_TOO_MANY = Y.
  Without a rule for the table and kind, the conflict stops the run with a report naming the
  table, the operation, the transaction and the statement; nothing of that transaction is
  committed. With the setting APPLY_STAGING_DIR, the transaction is first written whole to an
  error PLOG there. A session of the target that is killed is logged on again and its
  transaction applied again from its start.
  With APPLY_PKG_AUDIT = Y, the target session's apply package (TSMKAPPLY_PKG, which triggers
  can read) takes each transaction's source session audit (user, machine, program, ...), NULL
  for what the source did not record; with APPLY_PKG_ALWAYS = Y it is set before every change,
  with the change's SCN and time.
  With APPLY_CONFLICT_LOG = FILE, every conflict is appended to FILE, one line each, fields
  separated by tabs: time, conflict id, event (CONFLICT, then PAUSE, RETRY, ABORT, DONE or
  DISCARDED lines for the same id), OWNER.TABLE, XID, SCN, change key, handler, retry (0/1),
  error, statement with its values.
  Every 10 seconds of a long run a progress line:
    apply: PLOG Q, L LCRs read, T transactions committed, R rows applied, O open
  At the end the summary: PLOGs and LCRs read, the position the run started after,
  transactions committed and rolled back, rows by operation, conflicts and rows per second.
  --target CONNECT     USER[/PASSWORD]@TNS, for the PostgreSQL test target
                       USER@pg:host=H port=P dbname=D
  --qcf-id ID, --mine-name NAME, --apply-name NAME
                       the key of this apply's progress row (defaults TESSMARK, MINE, APPLY);
                       the row is made at the first run
  --sessions N         target sessions of the appliers (default 4)
  --threaded           the statements of up to N transactions run at once, each on its own
                       session and thread; commits still reach the target one by one in
                       source commit order, and a transaction touching a row an earlier one
                       touched starts after that one has committed. Transactions run once
                       their end has been read (a batch at a time, and whenever the reading
                       waits for more), and one with DDL or a rollback to savepoint runs alone
                       at its turn.
  --driver oci|host    who runs the statements: the engine's own sessions (oci, the default)
                       or this host through DBI, each statement handed over by the engine
                       (host: the conflict handlers are carried out as through the
                       sessions, but a statement the target refused stops the run, since
                       PostgreSQL gives up the whole transaction with it)
  Exit code 0 when every PLOG was read to its footer and every transaction whose end it read
  was applied.

target-init --target CONNECT --db MIRROR [--schema S] [--instantiation-scn SCN]
  Prepares a target database for apply, in this order: the apply engine's own objects (the
  progress table TSMKAPPLY, TSMKAPPLY_STATS, TSMKAPPLY_DDL_HISTORY with its sequence,
  TSMKAPPLY_DICT_TABLES and the package TSMKAPPLY_PKG) in the schema of the user it logs on as;
  then, empty, every table the dictionary mirror MIRROR (see dict-import) says is replicated, as
  the mirror holds it now: its columns in their order with their Oracle types (NUMBER(p,s),
  VARCHAR2(n BYTE), NVARCHAR2(n), CHAR, DATE, TIMESTAMP, RAW, CLOB, BLOB, ...) and NOT NULL where
  the source has it (no keys, indexes or defaults: the mirror does not hold them); then one
  TSMKAPPLY_DICT_TABLES row per table, and per partition of a partitioned table, with the
  instantiation SCN. Names that are not plain upper-case identifiers are quoted. A table with a
  column of a type that cannot be created stops the command before anything is created. A
  statement the target refuses stops it with the target's error and the statement (what ran
  before it stays: the target must not hold these objects yet). Prints a line per step.
  --target CONNECT        USER[/PASSWORD]@TNS, for the PostgreSQL test target
                          USER@pg:host=127.0.0.1 port=N dbname=NAME (tools/pg_cluster.sh)
  --db MIRROR             the dictionary mirror the tables are taken from
  --schema S              create the tables in schema S (which must exist), their
                          TSMKAPPLY_DICT_TABLES rows naming it as the schema to apply to;
                          default: each table in the schema of its source owner. A plain name
                          is folded to upper case; write other names in double quotes
  --instantiation-scn SCN the SCN from which on each table's changes are applied (default 1:
                          the tables are created empty, so every change the PLOGs hold of them
                          must be applied; give the SCN of the copy when the tables are filled
                          with the source's rows as of that SCN; 0 would leave every change out)
  Exit code 0 when every statement ran and was committed.

dict-import --db FILE INPUT.json
  Fills the dictionary mirror tables in the SQLite database FILE (created when missing) from a
  JSON file, which is either
  - rows of the mirror tables (the fixture writer's dictionary output): every table the file
    names is replaced by the file's rows; or
  - a snapshot of the source's dictionary tables at one SCN (told by its keys "sys-obj",
    "sys-tab", "sys-col", "sys-user", "scn", "db-id"): every mirror table is replaced by the
    snapshot's users, objects, tables, columns and database, valid from the snapshot's SCN on;
    the objects of the schemas in its "users" list are replicated. The source's system tables
    are there, but not the mirror's own, so load it with dict-load --no-pair.
  Nothing is written unless the whole file is right; an error names the file, and the table or
  array, the row and the column or field at fault. Prints "TABLE: N rows" per table.

dict-load --db FILE [--schema NAME] [--prefix TEXT] [--disable-iot] [--no-pair]
  Loads the mine engine's dictionary through its queries on the mirror in FILE, pairs the
  system dictionary tables with their mirrors and prints the records held per kind and the
  dictionary SCN.
  --schema NAME   the schema of the mirror tables (default TESSMARK)
  --prefix TEXT   the mirror tables' name prefix (default TSMK)
  --disable-iot   do not read index rows
  --no-pair       leave out the pairing (a mirror without the system tables)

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
        # The common options come before the command; what follows it is the command's own.
        Getopt::Long::Parser->new(config => ['require_order'])->getoptionsfromarray(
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

# help: the whole usage text; help COMMAND: that command's line and its section of the text.
sub cmd_help {
    my ($ctx) = @_;
    my @args = @{ $ctx->{args} };
    if (!@args) {
        print {$ctx->{out}} usage();
        return EXIT_OK;
    }
    return _usage_error('help takes at most one COMMAND') if @args > 1;
    my $command = $COMMAND{ $args[0] } or return _usage_error("unknown command '$args[0]'");
    my $text = sprintf "%s: %s\n", $command->[0], $command->[2];
    # Sections are separated by blank lines and begin with the command's name.
    my @sections = grep { /\A\Q$command->[0]\E(?:\s|\z)/ } split /\n\n/, usage();
    $text .= "\n$_\n" for @sections;
    print {$ctx->{out}} $text;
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
    require Orvane::Tessmark::Mine;
    my @args = @{ $ctx->{args} };
    my $o = _command_options($ctx, \@args, 'plog=s', 'plog-seq=s', 'mine-id=s', 'dict-db=s', 'loop-prevention=s',
                             'sequence=s', 'thread=s', 'schema=s', 'prefix=s', 'lwn-reorder=s', 'stop-scn=s',
                             'state=s', 'plog-size-mb=s', 'plog-transactions=s', 'cut-rba=s@', 'container-id=s',
                             'cache-dict=s', 'overwrite')
        or return EXIT_USAGE;
    return _usage_error('mine: --plog FILE is required') unless defined $o->{plog};
    for my $name (qw(plog-seq sequence thread plog-size-mb plog-transactions)) {
        next unless defined $o->{$name};
        return _usage_error("mine: --$name expects a whole number, not '$o->{$name}'")
            unless $o->{$name} =~ /\A[0-9]{1,10}\z/ && $o->{$name} <= 0x7FFFFFFF;
    }
    return _usage_error("mine: --loop-prevention expects 0 or 1, not '$o->{'loop-prevention'}'")
        if defined $o->{'loop-prevention'} && $o->{'loop-prevention'} !~ /\A[01]\z/;
    return _usage_error("mine: --container-id expects a whole number below 65536, not '$o->{'container-id'}'")
        if defined $o->{'container-id'} && ($o->{'container-id'} !~ /\A[0-9]{1,5}\z/ || $o->{'container-id'} > 65535);
    return _usage_error("mine: --cache-dict expects 0 or 1, not '$o->{'cache-dict'}'")
        if defined $o->{'cache-dict'} && $o->{'cache-dict'} !~ /\A[01]\z/;
    return _usage_error("mine: --lwn-reorder expects 0, 1 or 2, not '$o->{'lwn-reorder'}'")
        if defined $o->{'lwn-reorder'} && $o->{'lwn-reorder'} !~ /\A[012]\z/;
    return _usage_error("mine: --stop-scn expects an SCN (a whole number below 2^64), not '$o->{'stop-scn'}'")
        if defined $o->{'stop-scn'} && !Orvane::Tessmark::Mine::_is_scn($o->{'stop-scn'});
    my %cuts;
    for my $cut (@{ $o->{'cut-rba'} // [] }) {
        my ($thread, $rba) = $cut =~ /\A([0-9]{1,5}):(.+)\z/;
        return _usage_error("mine: --cut-rba expects THREAD:SEQ.BLOCK.OFFSET[.SUB], not '$cut'")
            unless defined $rba && (my @position = Orvane::Tessmark::Mine::parse_rba($rba));
        $cuts{$thread} = $rba;
    }
    return _usage_error('mine: writing several PLOGs needs %s in the --plog name (for the PLOG sequence)')
        if ($o->{'plog-size-mb'} || $o->{'plog-transactions'} || %cuts) && $o->{plog} !~ /%s/;
    return _usage_error('mine: --cut-rba cannot be combined with --state') if %cuts && defined $o->{state};
    return _usage_error('mine: no LOG given') unless @args;
    return _usage_error("mine: no dictionary mirror database $o->{'dict-db'}")
        if defined $o->{'dict-db'} && !-e $o->{'dict-db'};

    my $out = $ctx->{out};
    my $result = Orvane::Tessmark::Mine::mine(
        plog              => $o->{plog},
        plog_seq          => $o->{'plog-seq'} // 1,
        mine_id           => $o->{'mine-id'} // 'tessmark',
        dict_db           => $o->{'dict-db'},
        schema            => $o->{schema},
        prefix            => $o->{prefix},
        loop_prevention   => $o->{'loop-prevention'} // 0,
        sequence          => $o->{sequence},
        thread            => $o->{thread},
        debug_level       => $ctx->{debug_level},
        lwn_reorder       => $o->{'lwn-reorder'},
        container_id      => $o->{'container-id'},
        cache_dict        => $o->{'cache-dict'} // 0,
        stop_scn          => $o->{'stop-scn'},
        state             => $o->{state},
        plog_size_mb      => $o->{'plog-size-mb'},
        plog_transactions => $o->{'plog-transactions'},
        cut_rba           => \%cuts,
        overwrite         => $o->{overwrite} ? 1 : 0,
        logs              => \@args,
        # Read or written beside the logs: never a PLOG.
        protect           => [@{ $ctx->{config_files} // [] },
                              grep { $_ ne 'STDERR' && -f $_ } Orvane::Tessmark::Host::log_destination()],
        on_progress       => sub {
            my ($p) = @_;
            printf {$out} "mine: %d logs done, %.1f MB read, %.1f MB/s, %d transactions open\n", $p->{logs},
                $p->{bytes} / 1e6, $p->{mb_per_s}, $p->{open_transactions};
        },
    );
    print {$out} mine_summary($result);
    for my $warning (@{ $result->{warnings} // [] }) {
        print {$ctx->{err}} "tessmark mine: warning: $warning\n";
        Orvane::Tessmark::Host::write_log("tessmark mine: warning: $warning\n")
            if Orvane::Tessmark::Host::log_destination() ne 'STDERR';
    }
    return EXIT_OK;
}

# The summary lines of a mining run (format in the usage text).
sub mine_summary {
    my ($r, $plog) = @_;
    my $plural = sub { my ($n, $word) = @_; "$n $word" . ($n == 1 ? '' : 's') };
    my $text = sprintf "mined %s: %d records, %.1f MB in %.2f s, %.1f MB/s\n", $plural->($r->{logs}, 'log'),
        $r->{records}, $r->{bytes} / 1e6, $r->{seconds}, $r->{seconds} > 0 ? $r->{bytes} / 1e6 / $r->{seconds} : 0;
    for my $t (@{ $r->{threads} }) {
        my @seq = @{ $t->{sequences} };
        my $which = !@seq ? 'none' : @seq == 1 ? "sequence $seq[0]" : "sequences $seq[0]-$seq[-1]";
        $text .= sprintf "thread %d: %s (%s), %d records\n", $t->{thread}, $plural->($t->{logs}, 'log'), $which,
            $t->{records};
    }
    $text .= sprintf "transactions: %d committed, %d rolled back, %d still open%s\n", $r->{commits}, $r->{rollbacks},
        $r->{open_transactions}, $r->{init_complete} ? ', end of initial load seen' : '';
    my $w = $r->{written};
    $text .= sprintf "LCRs written: %d insert, %d update, %d delete, %d other, %d DDL\n",
        @$w{qw(inserts updates deletes other_rows ddls)};
    if ($r->{plogs}) {
        $text .= sprintf "PLOG %s: %d bytes\n", $_->{file}, $_->{bytes} for @{ $r->{plogs} };
    } else {
        $text .= sprintf "PLOG %s: %d bytes\n", $plog, $r->{plog_bytes};
    }
    if ($r->{stopped}) {
        $text .= sprintf "stopped at SCN %s: %s\n", $r->{stop_scn},
            join ', ', map { "thread $_->{thread} resumes at SCN $_->{next_scn}" } @{ $r->{threads} };
    }
    return $text;
}

sub cmd_read_log {
    my ($ctx) = @_;
    my @args = @{ $ctx->{args} };
    my %o;
    my @getopt_warnings;
    my $parsed = do {
        local $SIG{__WARN__} = sub { push @getopt_warnings, $_[0] };
        Getopt::Long::GetOptionsFromArray(
            \@args, \%o, 'sequence=s', 'thread=s', 'chunk-size=s', 'io-size=s', 'follow', 'max-waits=s',
            'poll-interval=s');
    };
    if (!$parsed) {
        chomp(my $first = $getopt_warnings[0] // 'invalid options');
        return _usage_error('read-log: ' . lcfirst $first);
    }
    return _usage_error('read-log: --sequence N is required') unless defined $o{sequence};
    for my $name (qw(sequence thread chunk-size io-size max-waits)) {
        next unless defined $o{$name};
        return _usage_error("read-log: --$name expects a whole number, not '$o{$name}'")
            unless $o{$name} =~ /\A[0-9]{1,10}\z/ && $o{$name} <= 0xFFFFFFFF;
    }
    for my $name (qw(chunk-size io-size)) {
        return _usage_error("read-log: --$name must be from 512 to 1073741824 bytes")
            if defined $o{$name} && ($o{$name} < 512 || $o{$name} > 1073741824);
    }
    return _usage_error("read-log: --poll-interval expects a number of seconds, not '$o{'poll-interval'}'")
        if defined $o{'poll-interval'} && $o{'poll-interval'} !~ /\A[0-9]+(?:\.[0-9]+)?\z/;
    return _usage_error('read-log: no FILE given') unless @args;

    require Orvane::Tessmark::MineEngine;
    require Orvane::Tessmark::RedoReader;
    my %read = (
        thread        => $o{thread},
        chunk_size    => $o{'chunk-size'},
        io_size       => $o{'io-size'},
        follow        => $o{follow} ? 1 : 0,
        max_waits     => $o{'max-waits'},
        poll_interval => $o{'poll-interval'},
    );
    delete $read{$_} for grep { !defined $read{$_} } keys %read;
    # --follow without --max-waits waits for ever.
    $read{max_waits} = undef if $o{follow} && !defined $o{'max-waits'};

    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level($ctx->{debug_level});
    my $parser = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
    my $reader = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($parser);

    my $failed = 0;
    for my $i (0 .. $#args) {
        my $file = $args[$i];
        my $sequence = $o{sequence} + $i;
        my $summary = eval {
            Orvane::Tessmark::RedoReader::read_log(
                %read,
                reader      => $reader,
                file        => $file,
                sequence    => $sequence,
                on_progress => sub {
                    my ($s) = @_;
                    Orvane::Tessmark::Host::write_log(
                        sprintf "read-log %s: %d MiB, %d records\n", $file, $s->{bytes} / 1048576, $s->{records});
                },
            );
        };
        if (!$summary) {
            my $error = $@ || "unknown failure\n";
            # (The file is named once.)
            $error =~ s/\A\Q$file\E: //;
            print {$ctx->{err}} "tessmark read-log: $file: $error";
            print {$ctx->{out}} "$file: failed\n";
            $failed++;
            next;
        }
        my $line = sprintf '%s: %d records, %d bytes, %s', $file, $summary->{records}, $summary->{bytes}, $summary->{end};
        my $status = $summary->{end_status};
        if ($status == Orvane::Tessmark::RedoReader::RB_LOG_REUSED()) {
            $line .= ": the block at offset $summary->{stopped_at} holds a later sequence than $sequence";
        } elsif ($status == Orvane::Tessmark::RedoReader::RB_NOT_YET_VALID()) {
            $line .= ": the block at offset $summary->{stopped_at} holds an older sequence than $sequence"
                   . sprintf(' or failed its checksum (after %d wait%s)', $summary->{waits}, $summary->{waits} == 1 ? '' : 's');
        }
        if ($status == Orvane::Tessmark::RedoReader::RB_LOG_REUSED()
            || $status == Orvane::Tessmark::RedoReader::RB_NOT_YET_VALID()) {
            # A wrong --sequence: the log's own says so.
            my $h = eval { Orvane::Tessmark::RedoReader::log_header($file) };
            $line .= "; the log is sequence $h->{sequence} of redo thread $h->{thread}, not sequence $sequence as given"
                if $h && $h->{sequence} != $sequence;
        }
        print {$ctx->{out}} "$line\n";
        $failed++ unless $status == Orvane::Tessmark::RedoReader::RB_END_OF_LOG();
    }
    return $failed ? EXIT_FAILED : EXIT_OK;
}

# Options of a subcommand; returns the options hash, or undef after printing the usage error.
sub _command_options {
    my ($ctx, $args, @spec) = @_;
    my %o;
    my @getopt_warnings;
    my $parsed = do {
        local $SIG{__WARN__} = sub { push @getopt_warnings, $_[0] };
        Getopt::Long::GetOptionsFromArray($args, \%o, @spec);
    };
    return \%o if $parsed;
    chomp(my $first = $getopt_warnings[0] // 'invalid options');
    _usage_error("$ctx->{name}: " . lcfirst $first);
    return undef;
}

sub cmd_dict_import {
    my ($ctx) = @_;
    my @args = @{ $ctx->{args} };
    my $o = _command_options($ctx, \@args, 'db=s') or return EXIT_USAGE;
    return _usage_error('dict-import: --db FILE is required') unless defined $o->{db};
    return _usage_error('dict-import: exactly one INPUT.json is expected') unless @args == 1;
    require Orvane::Tessmark::Dictionary;
    my $dbh = Orvane::Tessmark::Dictionary::open_mirror($o->{db});
    my $count = Orvane::Tessmark::Dictionary::import_json_file($dbh, $args[0]);
    $dbh->disconnect;
    print {$ctx->{out}} "$_: $count->{$_} rows\n" for sort keys %$count;
    return EXIT_OK;
}

sub cmd_dict_load {
    my ($ctx) = @_;
    my @args = @{ $ctx->{args} };
    my $o = _command_options($ctx, \@args, 'db=s', 'schema=s', 'prefix=s', 'disable-iot', 'no-pair')
        or return EXIT_USAGE;
    return _usage_error('dict-load: --db FILE is required') unless defined $o->{db};
    return _usage_error("dict-load: unexpected arguments: @args") if @args;
    return _usage_error("dict-load: no mirror database $o->{db}") unless -e $o->{db};

    require Orvane::Tessmark::MineEngine;
    require Orvane::Tessmark::Dictionary;
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level($ctx->{debug_level});
    my $parser = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0,
                                                                             $o->{'disable-iot'} ? 1 : 0);
    my $reader = Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($parser);
    my $dbh = Orvane::Tessmark::Dictionary::open_mirror($o->{db});
    my $result = Orvane::Tessmark::Dictionary::load(
        $dbh,
        reader      => $reader,
        disable_iot => $o->{'disable-iot'},
        pair        => !$o->{'no-pair'},
        schema      => $o->{schema},
        prefix      => $o->{prefix},
    );
    $dbh->disconnect;
    print {$ctx->{out}} "$_: $result->{records}{$_}\n" for Orvane::Tessmark::Dictionary::kinds();
    print {$ctx->{out}} "dictionary SCN: $result->{dictionary_scn}\n";
    print {$ctx->{out}} $result->{paired} ? "paired: OBJ\$ COL\$ TAB\$ USER\$\n" : "paired: none\n";
    return EXIT_OK;
}

sub cmd_apply {
    my ($ctx) = @_;
    my @args = @{ $ctx->{args} };
    my $o = _command_options($ctx, \@args, 'dry-run', 'target=s', 'db=s', 'mine-id=s', 'follow', 'poll-interval=s',
                             'state=s', 'qcf-id=s', 'mine-name=s', 'apply-name=s', 'sessions=s', 'driver=s',
                             'threaded')
        or return EXIT_USAGE;
    my $dry = $o->{'dry-run'};
    return _usage_error('apply: --dry-run and --target exclude each other') if $dry && defined $o->{target};
    return _usage_error('apply: --target CONNECT or --dry-run is required') if !$dry && !defined $o->{target};
    return _usage_error('apply: --state belongs to --dry-run (a target keeps its own progress)') if !$dry && defined $o->{state};
    for my $k (qw(qcf-id mine-name apply-name sessions driver threaded)) {
        return _usage_error("apply: --$k needs --target") if $dry && defined $o->{$k};
    }
    return _usage_error('apply: --threaded runs on the engine\'s own sessions (--driver oci)')
        if $o->{threaded} && ($o->{driver} // 'oci') ne 'oci';
    return _usage_error("apply: --sessions expects a number from 1 to 64, not '$o->{sessions}'")
        if defined $o->{sessions} && ($o->{sessions} !~ /\A[0-9]{1,2}\z/ || $o->{sessions} < 1 || $o->{sessions} > 64);
    return _usage_error("apply: --driver is oci or host, not '$o->{driver}'")
        if defined $o->{driver} && $o->{driver} !~ /\A(?:oci|host)\z/;
    return _usage_error('apply: --db MIRROR is required') unless defined $o->{db};
    return _usage_error("apply: no dictionary mirror database $o->{db}") unless -e $o->{db};
    return _usage_error("apply: --poll-interval expects a number of seconds, not '$o->{'poll-interval'}'")
        if defined $o->{'poll-interval'} && $o->{'poll-interval'} !~ /\A[0-9]+(?:\.[0-9]+)?\z/;
    return _usage_error('apply: no PLOG given') unless @args;

    require Orvane::Tessmark::ApplyEngine;
    require Orvane::Tessmark::Apply;
    require Orvane::Tessmark::Dictionary;
    require Orvane::Tessmark::Target;
    my $out = $ctx->{out};
    if (!$dry) {
        return _not_available($ctx, 'target sessions (the OCI stand-in was not built)')
            unless defined &Orvane::Tessmark::ApplyEngine::apply_setparams_applier_structs;
        my (undef, undef, $tns) = eval { Orvane::Tessmark::Target::parse_connect($o->{target}) };
        return _usage_error("apply: $@") unless defined $tns;
    }
    my $mirror = Orvane::Tessmark::Dictionary::open_mirror($o->{db});
    my $start = Time::HiRes::time();
    my %common = (
        plogs         => \@args,
        mirror        => $mirror,
        mine_id       => $o->{'mine-id'},
        follow        => $o->{follow} ? 1 : 0,
        poll_interval => $o->{'poll-interval'},
        debug_level   => $ctx->{debug_level},
    );
    my $n;
    if ($dry) {
        $n = Orvane::Tessmark::Apply::dry_run(
            %common,
            state          => $o->{state},
            on_transaction => sub { print {$out} $_[0] },
            on_progress    => sub {
                my ($p) = @_;
                printf {$out} "apply: %d PLOGs done, %d LCRs read, %d transactions coordinated, %d open\n", $p->{plogs},
                    $p->{lcrs}, $p->{ended}, $p->{open};
            },
        );
    } else {
        $n = Orvane::Tessmark::Apply::apply_to_target(
            %common,
            target      => $o->{target},
            qcf_id      => $o->{'qcf-id'},
            mine_name   => $o->{'mine-name'},
            apply_name  => $o->{'apply-name'},
            pool_size   => $o->{sessions},
            driver      => $o->{driver},
            threaded    => $o->{threaded} ? 1 : 0,
            on_progress => sub {
                my ($p) = @_;
                printf {$out} "apply: PLOG %s, %d LCRs read, %d transactions committed, %d rows applied, %d open\n",
                    $p->{current_seq} // '-', $p->{lcrs}, $p->{commits},
                    $p->{inserts} + $p->{updates} + $p->{deletes} + $p->{other}, $p->{open};
            },
        );
    }
    $mirror->disconnect;
    print {$out} $dry ? apply_summary($n, Time::HiRes::time() - $start) : apply_target_summary($n, Time::HiRes::time() - $start);
    return EXIT_OK;
}

sub cmd_target_init {
    my ($ctx) = @_;
    my @args = @{ $ctx->{args} };
    my $o = _command_options($ctx, \@args, 'target=s', 'db=s', 'schema=s', 'instantiation-scn=s') or return EXIT_USAGE;
    return _usage_error('target-init: --target CONNECT is required') unless defined $o->{target};
    return _usage_error('target-init: --db MIRROR is required') unless defined $o->{db};
    return _usage_error("target-init: no dictionary mirror database $o->{db}") unless -e $o->{db};
    return _usage_error("target-init: unexpected arguments: @args") if @args;
    my $scn = $o->{'instantiation-scn'} // 1;
    (my $digits = $scn) =~ s/\A0+(?=[0-9])//;
    # An SCN is an unsigned 64-bit number.
    return _usage_error("target-init: --instantiation-scn expects an SCN from 1 to 18446744073709551615, not '$scn'")
        unless $digits =~ /\A[1-9][0-9]{0,19}\z/
            && (length $digits < 20 || $digits le '18446744073709551615');
    $scn = $digits;

    require Orvane::Tessmark::ApplyEngine;
    require Orvane::Tessmark::Target;
    require Orvane::Tessmark::Dictionary;
    return _not_available($ctx, 'target sessions (the OCI stand-in was not built)')
        unless defined &Orvane::Tessmark::ApplyEngine::apply_target_logon;
    my ($schema, $user, $password, $tns);
    my $ok = eval {
        $schema = Orvane::Tessmark::Target::schema_name_of_option($o->{schema}) if defined $o->{schema};
        ($user, $password, $tns) = Orvane::Tessmark::Target::parse_connect($o->{target});
        1;
    };
    if (!$ok) {
        chomp(my $why = $@);
        return _usage_error("target-init: $why");
    }
    Orvane::Tessmark::ApplyEngine::apply_Perl_sets_C_debug_level($ctx->{debug_level});
    my $mirror = Orvane::Tessmark::Dictionary::open_mirror($o->{db});
    my $out = $ctx->{out};
    my $n = eval {
        Orvane::Tessmark::Target::init_target(connect => $o->{target}, mirror => $mirror, schema => $schema,
                                              instantiation_scn => $scn, on_step => sub { print {$out} @_ });
    };
    my $error = $@;
    $mirror->disconnect;
    die $error unless $n;
    printf {$out} "target-init: %d tables, %d TSMKAPPLY_DICT_TABLES rows with instantiation SCN %s\n", $n->{tables},
        $n->{rows}, $scn;
    return EXIT_OK;
}

# The summary lines of a dry run (format in the usage text).
sub apply_summary {
    my ($n, $seconds) = @_;
    my $which = !$n->{plogs} ? 'none' : $n->{plogs} == 1 ? "sequence $n->{first_seq}"
              : "sequences $n->{first_seq}-$n->{last_seq}";
    my $text = sprintf "apply: %d PLOG%s (%s), %d LCRs read in %.2f s\n", $n->{plogs}, $n->{plogs} == 1 ? '' : 's',
        $which, $n->{lcrs}, $seconds;
    $text .= sprintf "apply: %d transactions coordinated: %d shown, %d shown by an earlier run, %d with nothing to "
                   . "apply (rolled back or empty); %d still open\n", $n->{ended}, $n->{shown}, $n->{skipped},
        $n->{ended} - $n->{shown} - $n->{skipped}, $n->{open};
    $text .= sprintf "apply: %d entries left out (tables not replicated, or older than the restart point)\n",
        $n->{left_out} if $n->{left_out};
    return $text;
}

sub apply_target_summary {
    my ($n, $seconds) = @_;
    my $which = !$n->{plogs} ? 'none' : $n->{plogs} == 1 ? "sequence $n->{first_seq}"
              : "sequences $n->{first_seq}-$n->{last_seq}";
    my $rows = $n->{inserts} + $n->{updates} + $n->{deletes} + $n->{other};
    my $text = sprintf "apply: %d PLOG%s (%s), %d LCRs read in %.2f s\n", $n->{plogs}, $n->{plogs} == 1 ? '' : 's',
        $which, $n->{lcrs}, $seconds;
    $text .= sprintf "apply: started after SCN %s%s\n", $n->{start_scn},
        length $n->{start_xid} ? " (transactions $n->{start_xid} committed there)" : '';
    $text .= sprintf "apply: %d transactions committed, %d rolled back; %d transaction ends read, %d still open\n",
        $n->{commits}, $n->{rollbacks}, $n->{ended}, $n->{open};
    $text .= sprintf "apply: %d rows applied: %d inserted, %d updated, %d deleted, %d other; %d conflicts; %.0f rows/s\n",
        $rows, $n->{inserts}, $n->{updates}, $n->{deletes}, $n->{other}, $n->{conflicts} // 0,
        $seconds > 0 ? $rows / $seconds : 0;
    $text .= sprintf "apply: %d entries left out (tables not replicated, before their instantiation, or older than the "
                   . "restart point)\n", $n->{left_out} if $n->{left_out};
    return $text;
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
