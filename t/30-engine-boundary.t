# The engines driven through the reference host: fatal reports come back to the host's eval as
# its own error objects, the engine stays usable afterwards, and debug text reaches the log.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use Orvane::Tessmark::Host;
use Orvane::Tessmark::Settings;
use Orvane::Tessmark::MineEngine;
use Orvane::Tessmark::ApplyEngine;

sub new_reader {
    my $ps = Orvane::Tessmark::MineEngine::mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0);
    return Orvane::Tessmark::MineEngine::mine_initialize_reader_structs($ps);
}

# Runs CODE, which must die with an Orvane::Tessmark::Error; returns it.
sub fatal_of {
    my ($code, $name) = @_;
    my $returned = eval { $code->(); 1 };
    my $e = $@;
    ok(!$returned, "$name: the call fails");
    isa_ok($e, 'Orvane::Tessmark::Error', "$name: error") or diag("got: $e");
    return $e;
}

my $reader = new_reader();
ok($reader, 'reader state created');

subtest 'fatal reports of the mine engine' => sub {
    my @cases = (
        {
            name   => 'chunk not a multiple of the I/O size',
            call   => sub { Orvane::Tessmark::MineEngine::mine_filesystem_open_log($reader, __FILE__, 65536, 1000000) },
            expect => { kind => 'assert', number => -6122, text => 'Configuration error',
                        expression => 'chunk_size%io_size == 0' },
        },
        {
            name   => 'reading before any log is open',
            call   => sub { Orvane::Tessmark::MineEngine::file_read(new_reader()) },
            expect => { kind => 'assert', number => -6124, text => 'Unknown log storage (filesystem/ASM)',
                        expression => '0*reader_structs->file_type' },
        },
        {
            name   => 'missing redo log',
            call   => sub { Orvane::Tessmark::MineEngine::mine_filesystem_open_log($reader, 't/no-such-redo.log', 512, 65536) },
            expect => { kind => 'file', number => -2804, text => 'Cannot open redolog', file_name => 't/no-such-redo.log',
                        expression => 'filesystem_reader_config->fhandle != NULL' },
        },
    );
    for my $c (@cases) {
        my $e = fatal_of($c->{call}, $c->{name}) or next;
        next unless ref $e;
        is($e->$_, $c->{expect}{$_}, "$c->{name}: $_") for sort keys %{ $c->{expect} };
        like($e->source_file // '', qr{^mine/[\w.]+\.cpp$}, "$c->{name}: source file, relative to the project");
        like($e->source_line // '', qr/^[1-9]\d*$/, "$c->{name}: source line");
    }
    my $e = fatal_of(sub { Orvane::Tessmark::MineEngine::mine_filesystem_open_log($reader, 't/no-such-redo.log', 512, 65536) },
                     'missing redo log, os error');
    like($e->os_error, qr/no such file/i, "the operating system's reason is kept") if ref $e;
};

subtest 'the engine is usable after fatal reports' => sub {
    is(Orvane::Tessmark::MineEngine::mine_filesystem_open_log($reader, __FILE__, 512, 65536), 0, 'a log opens');
    is(Orvane::Tessmark::MineEngine::file_read($reader), -s __FILE__, 'and is read in one chunk');
    is(Orvane::Tessmark::MineEngine::file_read_publish($reader), -s __FILE__, 'the chunk is published');
    is(Orvane::Tessmark::MineEngine::mine_filesystem_close_log($reader), 0, 'and closed');
};

subtest 'SCN texts' => sub {
    for my $scn ('0', '1', '18446744073709551615') {
        for my $at_start (0, 1) {
            is(Orvane::Tessmark::MineEngine::mine_Perl_sets_C_next_scn($reader, $scn, $at_start), 0,
               "next SCN $scn (at_start $at_start) accepted");
        }
    }
    for my $bad ('abc', '-5', '12x', '', '18446744073709551616') {
        my $e = fatal_of(sub { Orvane::Tessmark::MineEngine::mine_Perl_sets_C_next_scn($reader, $bad, 1) },
                         "next SCN '$bad'") or next;
        next unless ref $e;
        cmp_ok($e->number, '<', 0, "next SCN '$bad': error number");
        is_deeply($e->params, [$bad], "next SCN '$bad': the text is named");
    }
    for my $bad ('abc', '-5') {
        fatal_of(sub { Orvane::Tessmark::MineEngine::mine_Perl_sets_C_last_scn($reader, $bad) }, "last SCN '$bad'");
    }
};

subtest 'parsed RBA limits come back as a list' => sub {
    is(Orvane::Tessmark::MineEngine::mine_Perl_mine_structs_new_plog_RBA_per_thread($reader, 1, 7, 2, 16, 0, 1, 7, 900, 16, 3),
       0, 'RBA window set');
    my @limits = Orvane::Tessmark::MineEngine::mine_Perl_mine_structs_get_RBA_parsed_limits($reader);
    is(scalar @limits, 8, 'eight values');
    is(scalar(grep { defined && /^\d+$/ } @limits), 8, 'all unsigned integers');
};

subtest 'debug text reaches log_from_C at an enabled level' => sub {
    my @calls;
    {
        no warnings 'redefine';
        local *main::log_from_C = sub { push @calls, [@_] };
        Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level(512);
        Orvane::Tessmark::MineEngine::mine_set_memory_limit_Perl(1);
    }
    is_deeply(\@calls, [["memory_limit set to 1048576\n", 512]], 'text and level');
    Orvane::Tessmark::Host::capture_log(sub { Orvane::Tessmark::MineEngine::mine_set_memory_limit_Perl(0) });
};

subtest 'debug text of a disabled level goes to the omit buffer' => sub {
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level(1);
    my @logged = Orvane::Tessmark::Host::capture_log(sub { Orvane::Tessmark::MineEngine::set_stop_SCN('123', '0') });
    is_deeply(\@logged, ["setting stop_SCN: 123\n"], 'only the enabled category is logged');
    my $dump = join '', Orvane::Tessmark::Host::capture_log(sub { Orvane::Tessmark::MineEngine::mine_dump_all_omitbuf_Perl() });
    like($dump, qr/^set_stop_SCN: 123=123$/m, 'the suppressed text shows in the omit-buffer dump');
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level(0);
};

subtest 'an error raised by the log callback reaches the caller unchanged' => sub {
    my $error = bless {}, 'My::LogFailure';
    no warnings 'redefine';
    local *main::log_from_C = sub { die $error };
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level(512);
    ok(!eval { Orvane::Tessmark::MineEngine::mine_set_memory_limit_Perl(2); 1 }, 'the engine call fails');
    is($@, $error, 'with the object the callback died with');
    Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level(0);
};

{
    # The engines name the host's callbacks without a package; they must still be found in main
    # when the engine is called from another package.
    package Some::Other::Host::Module;
    use Test::More;

    subtest 'callbacks resolve in main from another package' => sub {
        my @logged = eval {
            Orvane::Tessmark::Host::capture_log(sub { Orvane::Tessmark::MineEngine::mine_dump_memory_accounting_Perl() });
        };
        is($@, '', 'no error') or return;
        like(join('', @logged), qr/^Dumped: \d+ rows$/m, 'the dump reached the host log');
        eval { Orvane::Tessmark::MineEngine::file_read(main::new_reader()) };
        isa_ok($@, 'Orvane::Tessmark::Error', 'a fatal report');
    };
}

subtest 'each engine keeps its own state' => sub {
    my $apply_dump = join '', Orvane::Tessmark::Host::capture_log(
        sub { Orvane::Tessmark::ApplyEngine::apply_dump_memory_accounting_Perl() });
    like($apply_dump, qr/^Dumped: 0 rows$/m, 'the apply engine accounts none of the mine states');
    my $mine_dump = join '', Orvane::Tessmark::Host::capture_log(
        sub { Orvane::Tessmark::MineEngine::mine_dump_memory_accounting_Perl() });
    like($mine_dump, qr/^\s+-5003\s+\d+\s+\d+\s/m, 'the mine engine accounts its reader states');
};

done_testing;
