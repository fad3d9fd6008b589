#!/usr/bin/perl
# The cluster product's tier script: group actions (online, offline, switch, takeover), machine
# actions (online, offline, query), and the cluster's own attributes ("query").
use strict;
use warnings;
require '/opt/QLNSfxqh/lib/tzqsim.pl';

our $DIR;
record_args('execTierCmd.pl', @ARGV);
my %o;
my @args = @ARGV;
while (@args) {
    my $a = shift @args;
    if ($a eq '--sync' || $a eq '--dbg') { $o{$a} = 1; next; }
    die "execTierCmd.pl: $a has no value\n" unless @args;
    $o{$a} = shift @args;
}
my %opt = map { /^([^=]*)=?(.*)$/ ? ($1 => $2) : () } split /,/, $o{'--options'} // '';
my $type = $o{'--object-type'} // '';
my $action = $o{'--action'} // '';
my $c = conf();

if ($type eq 'cluster') {
    exit 1 unless $action eq 'query';
    my $attribute = $o{'--attribute'} // '';
    print $c->{name} if $attribute eq 'ClusterName';
    print $c->{address} if $attribute eq 'ClusterAddress';
    exit 0;
}

my $name = $o{'--object-name'} // '';
# The daemon names a group in full ("cluster:group"); the product's files know it by its own name.
$name =~ s/^[^:]*:// if $type eq 'group';
my $line = join(' ', 'execTierCmd.pl', @ARGV);
my $task = $o{'--task-id'};
my $subtask = $o{'--subtask-id'};
my $source = $o{'--source-cluster'};

sub finish {
    my ($code, $out, $err) = @_;
    report_subtask(task => $task, subtask => $subtask, command => $line, out => $out, err => $err,
                   code => $code, source => $source)
        if defined $task && length $task && defined $subtask;
}

if ($type eq 'group') {
    my $kind = ($action eq 'takeover' || ($opt{takeover} // '') eq '1') ? 'takeover' : $action;
    my %wanted = (online => 4, offline => 1, switch => 4, takeover => 4);
    exit 2 unless exists $wanted{$kind};
    hang($name, $kind);
    my ($code, $err) = failure($name, $kind);
    if (defined $code) {
        finish($code, '', $err);
        exit $code;
    }
    set_group_state($name, $wanted{$kind}, 0);
    finish(0, "Group $name $kind done", '');
    report_groups($name);
    exit 0;
}

# A machine: the cluster that runs in it has its directory under "machines/<vmid>".
my $vm = $opt{vmid} // $name;
my $vmdir = slurp("$DIR/machines/$vm");
exit 3 unless defined $vmdir;
chomp $vmdir;
my $running = sub { my $t = slurp("$vmdir/vmstate") // '2'; chomp $t; $t eq '4' };
hang($vm, $action);
my ($code, $err) = failure($vm, $action);
if (defined $code) {
    finish($code, '', $err);
    exit $code;
}
if ($action eq 'online' && !$running->()) {
    my @start = grep { length } split /\n/, slurp("$vmdir/daemon") // '';
    if (@start) {
        my $pid = fork();
        if (defined $pid && $pid == 0) {
            open(STDIN, '<', '/dev/null');
            open(STDOUT, '>>', "$vmdir/daemon.out");
            open(STDERR, '>&', \*STDOUT);
            exec(@start) or exit 127;
        }
        waitpid($pid, 0) if defined $pid;
    }
    spew("$vmdir/vmstate", "4\n");
} elsif ($action eq 'offline' && $running->()) {
    my @stop = grep { length } split /\n/, slurp("$vmdir/daemon-stop") // '';
    system(@stop) if @stop;
    spew("$vmdir/vmstate", "2\n");
} elsif ($action ne 'online' && $action ne 'offline' && $action ne 'query') {
    exit 2;
}
my $online = 0;
{
    local $DIR = $vmdir;
    for my $g (groups()) { my ($s) = group_state($g); ++$online if $s & 4; }
}
my $vmstate = $running->() ? 4 : 2;
finish(0, "Machine $vm $action done", '');
post({ OperationType => '-update', ObjectType => 'VirtualMachine',
       Objects => [{ ObjectName => $vm,
                     Attributes => [attr('VMState', $vmstate), attr('OnlineSGCount', $online)] }] });
exit 0;
