# The nightly backup of one device as a user of Net::Telnet writes it, in Perl:
#   perl backup.pl HOST
# logs in as admin, switches paging off, lists the running configuration and logs out; the
# whole session goes to HOST.txt (the input log). A prompt that does not come within 30 s, or a
# device that closes early, ends it with Net::Telnet's error (it dies).
use strict;
use warnings;
use Net::Telnet;

my $host = shift;
my $t = Net::Telnet->new(Host => $host, Timeout => 30, Input_log => "$host.txt");
$t->waitfor('/Username: $/');
$t->print('admin');
$t->waitfor('/Password: $/');
$t->print('quilder');
$t->waitfor('/router#/');
$t->print('terminal length 0');
$t->waitfor('/router#/');
$t->print('show running-config');
$t->waitfor('/router#/');
$t->print('exit');
$t->getlines;
$t->close;
