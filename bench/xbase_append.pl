#!/usr/bin/perl
# The comparison for dbf_append_bench: the same appends to a table of the
# __DF layout through Perl's XBase module. Prints the seconds taken.
# Usage: xbase_append.pl TABLE COUNT
use strict;
use warnings;
use XBase;
use Time::HiRes qw(time);

my ($name, $count) = @ARGV;
my $start = time;
my $table = XBase->create(
  name => $name,
  field_names => ['DNAME', 'FNAME', 'PRIOR'],
  field_types => ['C', 'C', 'N'],
  field_lengths => [8, 10, 5],
  field_decimals => [0, 0, 0]) or die XBase->errstr;
for my $i (1 .. $count) {
  $table->set_record($i - 1, 'CUSTOMER', "F$i", $i % 100000) or die $table->errstr;
}
$table->close or die $table->errstr;
printf "%.6f\n", time - $start;
