#!/usr/bin/perl
# The comparison of the whole-program benchmark: writes the rows of a
# gen_schema.py rows file into the four dictionary table layouts with the
# Perl XBase module, without any index, in a directory, and prints the
# number of rows written.
# Usage: xbase_rows.pl ROWS.TSV DIRECTORY
use strict;
use warnings;
use XBase;

my ($rows_path, $dir) = @ARGV;
die "usage: xbase_rows.pl ROWS.TSV DIRECTORY\n" unless defined $dir;

# The dictionary's layouts: names, types, widths, decimals.
my %layouts = (
  __FDEF  => [[qw(FNAME FTYPE FWID FDEC FCOM LINE)], [qw(C C N N M N)],
              [10, 1, 5, 5, 10, 5], [0, 0, 0, 0, 0, 0]],
  __DFILE => [[qw(DNAME PRIOR LINE)], [qw(C N N)], [8, 5, 5], [0, 0, 0]],
  __IFILE => [[qw(DNAME INAME UNIQUE KEY PRIOR LINE)], [qw(C C L C N N)],
              [8, 12, 1, 80, 5, 5], [0, 0, 0, 0, 0, 0]],
  __DF    => [[qw(DNAME FNAME PRIOR)], [qw(C C N)], [8, 10, 5], [0, 0, 0]],
);

my %tables;
for my $name (sort keys %layouts) {
  my ($names, $types, $widths, $decimals) = @{$layouts{$name}};
  $tables{$name} = XBase->create(
    name => "$dir/$name", field_names => $names, field_types => $types,
    field_lengths => $widths, field_decimals => $decimals)
    or die "create $name: " . XBase->errstr;
}

open(my $in, '<', $rows_path) or die "$rows_path: $!";
my $count = 0;
while (my $line = <$in>) {
  chomp $line;
  my ($table, @values) = split /\t/, $line, -1;
  my $t = $tables{$table} or die "unknown table $table";
  $t->set_record($t->last_record + 1, @values) or die "append to $table: " . $t->errstr;
  ++$count;
}
close $in;
$_->close for values %tables;
print "$count\n";
