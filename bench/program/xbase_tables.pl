#!/usr/bin/perl
# A peer of the whole-program benchmark's "-CREATE": makes the datafile
# tables of a gen_schema.py tables file with the Perl XBase module, empty
# and without any index, in a directory, and prints the number of tables.
# Usage: xbase_tables.pl TABLES.TSV DIRECTORY
use strict;
use warnings;
use XBase;

my ($tables_path, $dir) = @ARGV;
die "usage: xbase_tables.pl TABLES.TSV DIRECTORY\n" unless defined $dir;

open(my $in, '<', $tables_path) or die "$tables_path: $!";
my $count = 0;
while (my $line = <$in>) {
  chomp $line;
  my ($name, @fields) = split /\t/, $line;
  my (@names, @types, @widths, @decimals);
  for my $field (@fields) {
    my ($n, $t, $w, $d) = split /:/, $field;
    push @names, $n;
    push @types, $t;
    push @widths, $w;
    push @decimals, $d;
  }
  my $table = XBase->create(
    name => "$dir/$name", field_names => \@names, field_types => \@types,
    field_lengths => \@widths, field_decimals => \@decimals)
    or die "create $name: " . XBase->errstr;
  $table->close;
  ++$count;
}
close $in;
print "$count\n";
