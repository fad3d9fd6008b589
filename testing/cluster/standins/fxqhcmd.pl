#!/usr/bin/perl
# The managed host's control script: "--refresh" re-reports every group of the cluster in one
# "-update".
use strict;
use warnings;
require '/opt/QLNSfxqh/lib/tzqsim.pl';

record_args('fxqhcmd.pl', @ARGV);
exit 0 unless grep { $_ eq '--refresh' } @ARGV;
my @groups = groups();
report_groups(@groups) if @groups;
exit 0;
