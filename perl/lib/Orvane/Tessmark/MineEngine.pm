package Orvane::Tessmark::MineEngine;
# Loads the engine library. Its functions are called by their own names, for example
# Orvane::Tessmark::MineEngine::mine_Perl_sets_C_debug_level(0).
use strict;
use warnings;

our $VERSION = '0.01';

require XSLoader;
XSLoader::load('Orvane::Tessmark::MineEngine', $VERSION);

1;
