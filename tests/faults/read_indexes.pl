# Reads every .NDX-format index file in each directory given with Perl
# XBase::Index, an independent reader, and prints one block per directory:
#   === <directory>
#   --- <FILE>
#   <key>|<recno>          one line per entry, in index order
# Index files are the files whose name ends in .NDX or .N<digit>. Trailing
# blanks of character keys are dropped. An index that cannot be read prints
# "ERROR <cause>".
use strict;
use warnings;
use XBase::Index;

for my $dir (@ARGV) {
  print "=== $dir\n";
  opendir(my $dh, $dir) or do { print "ERROR cannot list $dir\n"; next };
  my @files = sort grep { /\.(NDX|N\d)$/i } readdir($dh);
  closedir($dh);
  for my $file (@files) {
    print "--- ", uc($file), "\n";
    # XBase::Index picks the format by the extension, which the dictionary's
    # .N1 and .N2 do not name; the .NDX reader is asked for directly.
    my $index = eval { XBase::ndx->new("$dir/$file") };
    if (!$index) {
      my $cause = XBase::Index->errstr || $@ || 'unknown';
      $cause =~ s/\s+$//;
      print "ERROR $cause\n";
      next;
    }
    my $ok = eval {
      $index->prepare_select;
      while (my ($key, $recno) = $index->fetch) {
        $key =~ s/ +$// if defined $key;
        print((defined $key ? $key : ''), "|$recno\n");
      }
      1;
    };
    if (!$ok) {
      my $cause = $@ || 'unknown';
      $cause =~ s/\s+$//;
      print "ERROR $cause\n";
    }
  }
}
