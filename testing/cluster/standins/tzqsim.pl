# The simulated cluster product shared by the stand-in scripts: one cluster's groups and their
# states in files, its reports to its own daemon, and the test's controls. Written apart from
# the product's code: it knows only the operation records on the wire.
#
# The cluster's directory is $TZQSIM_DIR (the daemon hands its environment to what it runs):
#   conf               name=, address=, uuid=, cert=, key=, and daemon= (how this cluster's
#                      daemon is started, one argument a line, for the machine actions)
#   groups             the cluster's groups, one a line
#   state/<group>      "<state> <newfault>"
#   record/<program>   each run's arguments, one a line, then "---"
#   posted             each report's body, a line "=> " with the daemon's answer's first line
#   control/fail.<group>.<action>  exit code, then the error text, of a command made to fail
#   control/hang.<group>.<action>  present: the command waits until the file is removed
#   control/delay      seconds a command's reports wait before the first is posted
#   answer/<script>    what tzqdr.pl and tzq_show_sla.pl print
use strict;
use warnings;
use Time::HiRes qw(sleep);
# JSON::PP and File::Temp are loaded by the calls that need them: loading them takes tens of
# milliseconds, which every script (the host UUID tool among them, run for each task the
# daemon creates) would otherwise spend before doing anything.

our $DIR = $ENV{TZQSIM_DIR} or die "TZQSIM_DIR is not set\n";

sub slurp {
    my ($path) = @_;
    open(my $f, '<', $path) or return undef;
    local $/;
    my $t = <$f>;
    close $f;
    return $t;
}

# Replaces a file whole: readers see the old text or the new one.
sub spew {
    my ($path, $text) = @_;
    my ($dir) = $path =~ m{^(.*)/[^/]+$};
    require File::Temp;
    my ($fh, $tmp) = File::Temp::tempfile(DIR => $dir);
    print $fh $text;
    close $fh or die "write $tmp: $!\n";
    rename($tmp, $path) or die "rename $tmp: $!\n";
}

sub conf {
    my %c;
    for (split /\n/, slurp("$DIR/conf") // '') {
        $c{$1} = $2 if /^([^=]+)=(.*)$/;
    }
    return \%c;
}

sub groups {
    return grep { length } split /\n/, slurp("$DIR/groups") // '';
}

sub record_args {
    my ($program, @args) = @_;
    open(my $f, '>>', "$DIR/record/$program") or die "record: $!\n";
    print $f "$_\n" for @args;
    print $f "---\n";
    close $f;
}

sub group_state {
    my ($group) = @_;
    my $t = slurp("$DIR/state/$group") // "1 0";
    my ($state, $fault) = split ' ', $t;
    return ($state + 0, ($fault // 0) + 0);
}

sub set_group_state {
    my ($group, $state, $fault) = @_;
    spew("$DIR/state/$group", "$state $fault\n");
}

# A command the test made fail: (exit code, error text), or () when it runs as usual.
sub failure {
    my ($group, $action) = @_;
    my $t = slurp("$DIR/control/fail.$group.$action");
    return () unless defined $t;
    my ($code, $text) = split /\n/, $t, 2;
    return ($code + 0, $text // '');
}

# A command the test made hang waits until its file goes (bounded: a forgotten hang ends).
sub hang {
    my ($group, $action) = @_;
    my $file = "$DIR/control/hang.$group.$action";
    for (my $i = 0; -e $file && $i < 6000; ++$i) { sleep 0.1; }
}

# One wait per run: a command's subtask result and group report go out together after it.
my $delayed = 0;
sub delay {
    return if $delayed;
    $delayed = 1;
    my $t = slurp("$DIR/control/delay");
    sleep($t + 0) if defined $t && $t + 0 > 0;
}

# Posts one operation record to this cluster's daemon as its own tool: the cluster's credential,
# "CLIOperation" 1. The answer's status line is kept beside the body.
sub post {
    my ($record) = @_;
    my $c = conf();
    $record->{CLIOperation} = 1;
    $record->{IsOperationList} //= 0;
    $record->{SourceCluster} //= $c->{name};
    require JSON::PP;
    require File::Temp;
    my $body = JSON::PP->new->canonical->encode($record);
    delay();
    my ($fh, $file) = File::Temp::tempfile(DIR => "$DIR/tmp");
    print $fh $body;
    close $fh;
    my @cmd = ('/usr/bin/curl', '-sS', '-k', '--max-time', '20', '--cert', $c->{cert}, '--key', $c->{key},
               '--data-binary', "\@$file", 'https://127.0.0.1:2410/TZQ');
    open(my $out, '-|', @cmd) or die "curl: $!\n";
    local $/;
    my $answer = <$out> // '';
    close $out;
    unlink $file;
    $answer =~ s/\s+/ /g;
    open(my $p, '>>', "$DIR/posted") or die "posted: $!\n";
    print $p "$body\n=> $answer\n";
    close $p;
    return $answer;
}

sub attr { return { AttributeName => $_[0], Value => $_[1] } }

# The "-update" of groups with their states from the files.
sub report_groups {
    my (@names) = @_;
    my $c = conf();
    my @objects;
    for my $g (@names) {
        my ($state, $fault) = group_state($g);
        push @objects, { ObjectName => "$c->{name}:$g",
                         Attributes => [attr('State', $state), attr('NewFault', $fault)] };
    }
    return post({ OperationType => '-update', ObjectType => 'ServiceGroup', Objects => \@objects });
}

sub report_subtask {
    my (%s) = @_;
    my @attrs = (attr('SubtaskId', $s{subtask} + 0), attr('Command', $s{command}),
                 attr('OutStr', $s{out}), attr('ErrStr', $s{err}), attr('ExitCode', $s{code} + 0));
    push @attrs, attr('SourceCluster', $s{source}) if defined $s{source} && length $s{source};
    return post({ OperationType => '-update-subtasks', ObjectType => 'Task',
                  Objects => [{ ObjectName => $s{task}, Attributes => \@attrs }] });
}

# This cluster's daemon, as the machine actions start and stop it.
sub daemon_argv {
    return grep { length } split /\n/, slurp("$DIR/daemon") // '';
}

1;
