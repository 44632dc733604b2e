# The apply engine's exported functions of its LCR layer, called as a host calls them: column
# translations registered during set-up (an empty name refused with an error report) and the
# name cache's collection by PLOG sequence.
use strict;
use warnings;
use Test::More;

BEGIN { my $b = $ENV{TSM_BUILD_DIR} // 'build'; require blib; blib->import($b) }
use Orvane::Tessmark::Host;
use Orvane::Tessmark::ApplyEngine;

my @errors;
{
    no warnings 'redefine';
    *main::ui_error = sub { push @errors, [@_] };
}

is(Orvane::Tessmark::ApplyEngine::apply_add_column_translate('OLD_NAME', 'NEW_NAME'), 0, 'a translation is registered');
is(Orvane::Tessmark::ApplyEngine::apply_add_column_translate('OLD_NAME', ''), -1, 'an empty new name is refused');
is(scalar @errors, 1, 'with an error report') or diag(explain \@errors);
like($errors[0][1] // '', qr/Column translation refused/, 'saying why');
is(Orvane::Tessmark::ApplyEngine::plog_cache_dict_gc(5), 0, 'collecting an empty name cache removes nothing');

done_testing;
