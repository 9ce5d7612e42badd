# The session as a user of Net::Telnet writes it, in Perl:
#   perl session.pl ADDRESS bulk PATTERN COMMAND
#       echoes the stream line by line and sends COMMAND after each line that holds PATTERN,
#       until the host closes;
#   perl session.pl ADDRESS rounds N PATTERN COMMAND
#       N times: waits for PATTERN, echoes what came up to it and sends COMMAND; then echoes the
#       rest until the host closes.
# Commands end in CR LF; bytes are passed as they are (binary mode).
use strict;
use warnings;
use Net::Telnet;

my ($address, $mode, @rest) = @ARGV;
binmode STDOUT;
# On a terminal, prompts without a line end show at once.
$| = 1 if -t STDOUT;
my $t = Net::Telnet->new(Host => $address, Port => 23, Timeout => undef, Binmode => 1,
                         Errmode => 'return', Output_record_separator => "\r\n")
    or die "session.pl: cannot connect to $address:23\n";
if ($mode eq 'bulk') {
    my ($pattern, $command) = @rest;
    while (defined(my $line = $t->getline)) {
        print $line;
        $t->print($command) if index($line, $pattern) >= 0;
    }
} else {
    my ($rounds, $pattern, $command) = @rest;
    for (1 .. $rounds) {
        my ($before, $match) = $t->waitfor(String => $pattern);
        last unless defined $match;
        print $before, $match;
        $t->print($command);
    }
    while (defined(my $chunk = $t->get)) {
        print $chunk;
    }
}
$t->close;
