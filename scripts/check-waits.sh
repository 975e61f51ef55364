#!/usr/bin/env bash
# Every wait on something outside the process has a bound. This finds the calls that may
# block in the library, the launcher and the stand-ins (kwlib/, hearthgate/, demo/; not
# tests: *_test.cpp and the test support under kwlib/testing/, which are not shipped)
# and fails on each one that is not marked at the site. Text alone cannot tell a FIFO
# from a file or a blocking socket from a non-blocking one, so each site says which it
# is, in a comment on a line of the call's statement or in the comment lines right above
# the statement:
#   // wait: own <what>    it waits only on this process's own threads or memory
#   // wait: none, <why>   it cannot block (a non-blocking descriptor, a regular file
#                          checked on the descriptor, a procfs file, /dev/null)
#   // wait: row <Name>    it waits on something outside the process: the README's
#                          "Waits" table has a row whose "Where" cell names this file
#                          (its path below kwlib/) followed by <Name> (a function or
#                          Class::Function), and that row gives the bound (or says the
#                          design leaves it unbounded)
# Line numbers appear nowhere, so edits elsewhere in a file keep its markers valid. A
# marker naming no row fails, and so does a row naming a file or name that is gone.
# Calls that may block (the Patterns below): flock without LOCK_NB, fcntl and lockf
# locks that wait; open, openat, fopen and file streams without O_NONBLOCK (O_EXCL with
# O_CREAT, O_PATH and O_DIRECTORY never wait); dlopen; send, recv, connect, accept
# without MSG_DONTWAIT; read and write (pread, pwrite...) with the system's argument
# count in a file that includes their header; waitpid and waitid without WNOHANG; joins
# (the library's own thread waits too), condition and atomic waits, waits with INFINITE,
# polls whose timeout is not a non-negative literal or a named constant (-1, a variable,
# a choice, ppoll's pointer); third-party calls that open files or sockets: log4cxx configuration,
# file streams and socket appenders, curl, ODBC, minizip, TinyXML files, UPnP, name
# resolution, the X display, shell commands.
#   Usage: scripts/check-waits.sh [--list] [source root]
#   Without --list: prints each unmarked site (file:line: kind: code) and each bad marker
#   or row, and exits 1 when there is any. --list prints the same but exits 1 only for
#   bad markers or rows: a list of the sites still to mark.
set -euo pipefail
list=0
if [ "${1:-}" = "--list" ]; then
  list=1
  shift
fi
cd "${1:-$(dirname "$0")/..}"
export CHECK_WAITS_LIST=$list
find kwlib hearthgate demo -path kwlib/testing -prune -o \
     \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) ! -name '*_test.cpp' -print0 |
  sort -z | perl -0 -e "$(cat <<'PERL'
use strict;
use warnings;

# name => [call regex on code, regex on the whole statement that makes it not block]
my @Patterns = (
  [flock => qr/(?<![\w.>])(?:::)?[Ff]lock\s*\(/, qr/LOCK_NB|LOCK_UN/],
  [fcntl_wait_lock => qr/\bF_(?:OFD_)?SETLKW\b/, undef],
  [lockf => qr/\blockf\s*\(/, qr/F_TLOCK|F_ULOCK|F_TEST/],
  [open => qr/(?<![\w.>])(?:::)?(?:open|open64|openat|openat2|creat)\s*\(/,
   qr/O_NONBLOCK|O_NDELAY|O_PATH|O_DIRECTORY|O_CREAT[^;]*O_EXCL|O_EXCL[^;]*O_CREAT/],
  [fopen => qr/\b(?:fopen|fopen64|freopen)\s*\(/, undef],
  [stream => qr/std::(?:[io]?fstream|filebuf)\b(?!\s*[&*>])|(?:\.|->)open\s*\(/, undef],
  [dlopen => qr/\bdlopen\s*\(/, undef],
  [copy_file => qr/\b(?:std::filesystem|fs)::copy(?:_file)?\s*\(/, undef],
  [socket_io => qr/(?<![\w.>])(?:::)?(?:send|recv|sendto|recvfrom|sendmsg|recvmsg|sendmmsg|recvmmsg|connect|accept|accept4)\s*\(/,
   qr/MSG_DONTWAIT/],
  [read_write => qr/(?<![\w.>])(?:::)?(?:read|write|pread|pwrite|pread64|pwrite64|readv|writev)\s*\(/, undef],
  [stdin => qr/std::cin\b|\bgetchar\s*\(|\bfgets\s*\([^;]*\bstdin\b/, undef],
  [waitpid => qr/\b(?:waitpid|wait3|wait4|waitid)\s*\(|(?<![\w.>])wait\s*\(\s*(?:&|nullptr|NULL|0\s*\))/,
   qr/WNOHANG/],
  [join => qr/(?:\.|->)join\s*\(\s*\)|\bpthread_join\s*\(|\bWait_For_Thread_Exit\s*\(|\bWait_(?:For_Exit|For_Thread|For_Threads|While_Busy|For_Drain)\s*\(\s*\)|\bWait_For_Child_Launcher\s*\(/, undef],
  [wait => qr/(?:\.|->)wait\s*\(|\b(?:sem_wait|pthread_cond_wait)\s*\(/, undef],
  [infinite_wait => qr/[(,]\s*INFINITE\s*[,)]/, undef],
  [poll_timeout => qr/(?<![\w.>])(?:::)?(?:poll|ppoll|epoll_wait|epoll_pwait)\s*\(/, undef],
  [log4cxx_file => qr/\b(?:PropertyConfigurator|DOMConfigurator)::configure\w*\s*\(|\bactivateOptions\s*\(|\bsetFile\s*\(|\bFile(?:Input|Output)Stream(?:\s*>|\s+\w+)?\s*[({]/, undef],
  [curl => qr/\bcurl_easy_perform\s*\(/, undef],
  [odbc => qr/\bSQL(?:Connect|DriverConnect|BrowseConnect|ExecDirect|Execute|Prepare|Fetch|EndTran)\w*\s*\(/, undef],
  [minizip => qr/\b(?:unzOpen|zipOpen)(?!NewFile)\w*\s*\(|\bgzopen\s*\(/, undef],
  [tinyxml_file => qr/(?:\.|->)(?:LoadFile|SaveFile)\s*\(/, undef],
  [upnp => qr/\b(?:upnpDiscover\w*|UPNP_\w+|miniwget\w*|simpleUPnPcommand)\s*\(/, undef],
  [log4cxx_socket => qr/\bSocketAppenderSkeleton\s*\(|(?:\.|->)(?:write|flush)\s*\([^;]*\bpool\s*\)/, undef],
  [x_display => qr/\b(?:gtk_init\w*|gdk_display_open|XOpenDisplay|gdk_display_sync|XSync|XGetWindowAttributes)\s*\(/, undef],
  [resolve => qr/\b(?:getaddrinfo|gethostbyname\w*|getnameinfo)\s*\(/, undef],
  [user_lookup => qr/\b(?:getpw\w+|getgr\w+|initgroups|getgrouplist)\s*\(/, undef],
  [select => qr/(?<![\w.>])(?:select|pselect)\s*\(/, undef],
  [signal_wait => qr/\b(?:sigwait|sigwaitinfo|sigsuspend|pause)\s*\(\s*[^)]/, undef],
  [pipe_io => qr/(?<![\w.>])(?:sendfile|sendfile64|splice|tee|vmsplice|msgrcv|msgsnd|mq_receive|mq_send|semop)\s*\(/, undef],
  [shell => qr/\b(?:popen|pclose|system)\s*\(/, undef],
);

my $list = $ENV{CHECK_WAITS_LIST};
my @failures;

sub slurp {
  my ($path) = @_;
  open(my $file, "<", $path) or return undef;
  local $/;
  return scalar <$file>;
}

# The Waits table: every (file, name) pair its "Where" cells name.
my %row;
my @row_pairs;
{
  local $/ = "\n";
  open(my $readme, "<", "README.md") or die "README.md: $!\n";
  my ($in, $where) = (0, -1);
  while (my $line = <$readme>) {
    if ($line =~ /^## /) { $in = $line =~ /^## Waits\b/; next; }
    next unless $in && $line =~ /^\|/;
    my @cells = split /\|/, $line;
    shift @cells;
    if ($where < 0) {
      for my $i (0 .. $#cells) { $where = $i if $cells[$i] =~ /^\s*Where\s*$/; }
      next;
    }
    next if $line =~ /^\|\s*-/ || !defined $cells[$where];
    my $file;
    while ($cells[$where] =~ /`([^`]+)`/g) {
      my $token = $1;
      if ($token =~ m{/.*\.(?:cpp|h)$}) { $file = $token; next; }
      next unless defined $file;
      $row{"$file\t$token"} = 1;
      push @row_pairs, [$file, $token];
    }
  }
  push @failures, "README.md: no Waits section with a table that has a Where column" if $where < 0;
}
for my $pair (@row_pairs) {
  my ($file, $name) = @$pair;
  my $path = -e "kwlib/$file" ? "kwlib/$file" : $file;
  my $text = slurp($path);
  (my $bare = $name) =~ s/.*:://;
  push @failures, "README.md: Waits row names $file $name, which is not there"
      unless defined $text && $text =~ /\b\Q$bare\E\b/;
}

# Code and comment of each line: string and character literals emptied, comments moved
# out of the code.
sub split_lines {
  my ($text) = @_;
  my (@code, @comment);
  my $block = 0;
  for my $line (split /\n/, $text, -1) {
    my ($code, $comment) = ("", "");
    pos($line) = 0;
    while (pos($line) < length $line) {
      if ($block) {
        if ($line =~ /\G(.*?)\*\//gc) { $comment .= $1; $block = 0; }
        else { $line =~ /\G(.*)/gc; $comment .= $1; }
      } elsif ($line =~ /\G\/\/(.*)/gc) { $comment .= $1; }
      elsif ($line =~ /\G\/\*/gc) { $block = 1; }
      elsif ($code =~ /(?<!\w)R\z/ && $line =~ /\G"([^(\s]*)\(.*?\)\1"/gc) { $code .= '""'; }
      elsif ($line =~ /\G"(?:\\.|[^"\\])*"?/gc) { $code .= '""'; }
      elsif ($line =~ /\G'(?:\\.|[^'\\])*'?/gc) { $code .= "''"; }
      elsif ($line =~ /\G([^"'\/]+|.)/gc) { $code .= $1; }
    }
    push @code, $code;
    push @comment, $comment;
  }
  return (\@code, \@comment);
}

# The marker of a site: on the lines of its statement (from the line where the
# statement starts to its end), or in the comment lines right above the statement.
sub marker {
  my ($code, $comment, $at, $last) = @_;
  my $first = $at;
  --$first while $first > 0 && $code->[$first - 1] =~ /\S/ && $code->[$first - 1] !~ /[;{}]\s*$|^\s*#/;
  for my $i ($first .. $last) {
    return $1 if $comment->[$i] =~ /\bwait:\s*(.*?)\s*$/;
  }
  for (my $i = $first - 1; $i >= 0 && $code->[$i] !~ /\S/ && $comment->[$i] =~ /\S/; --$i) {
    return $1 if $comment->[$i] =~ /\bwait:\s*(.*?)\s*$/;
  }
  return undef;
}

# The arguments at the top level of a call (the text after its "("), each trimmed;
# empty when the call does not end in the text.
sub arguments {
  my ($rest) = @_;
  my ($depth, @found) = (0, "");
  for my $c (split //, $rest) {
    if ($c eq "(" || $c eq "[" || $c eq "{") { ++$depth; }
    elsif ($c eq ")" || $c eq "]" || $c eq "}") {
      if ($depth-- == 0) { s/^\s+|\s+$//g for @found; return @found; }
    }
    elsif ($c eq "," && $depth == 0) { push @found, ""; next; }
    $found[-1] .= $c;
  }
  return ();
}

# The timeout argument of a poll-family call: poll and ppoll take it third (ppoll a
# pointer, null for ever), epoll_wait and epoll_pwait fourth. Bounded at sight only as
# a non-negative literal or a named constant; anything computed at run time (a variable
# that may hold -1, a choice between a bound and -1, a pointer) needs a marker.
sub poll_timeout_bounded {
  my ($function, @args) = @_;
  my $timeout = $args[$function =~ /^epoll/ ? 3 : 2];
  return 0 unless defined $timeout;
  return 0 if $function eq "ppoll";
  # A cast of one (int(NAME), static_cast<int>(NAME)) is one too.
  $timeout =~ s/^(?:\w+|static_cast<\s*\w+\s*>)\s*\(\s*(.*?)\s*\)$/$1/;
  return $timeout =~ /^(?:\d+[uUlL]*|(?:\w+::)*[A-Z][A-Z0-9_]*)$/;
}

# The commas at the top level of a call's arguments (the text after its "(").
sub commas {
  my ($rest) = @_;
  my ($depth, $count) = (0, 0);
  for my $c (split //, $rest) {
    if ($c eq "(" || $c eq "[" || $c eq "{") { ++$depth; }
    elsif ($c eq ")" || $c eq "]" || $c eq "}") { return $count if $depth-- == 0; }
    elsif ($c eq "," && $depth == 0) { ++$count; }
  }
  return -1;
}

my @unmarked;
local $/ = "\0";
while (my $path = <STDIN>) {
  chomp $path;
  my $text = slurp($path);
  die "$path: $!\n" unless defined $text;
  my ($code, $comment) = split_lines($text);
  my $system_io = $text =~ /#\s*include\s*<(?:unistd|sys\/uio|sys\/socket|fcntl)\.h>/;
  (my $table_file = $path) =~ s{^kwlib/}{};
  for my $at (0 .. $#$code) {
    my $line = $code->[$at];
    # Every pattern is a call or a construction (std::cin aside).
    next unless $line =~ /[({]|std::cin/;
    # The statement: this line and the next ones up to a ";" or "{" (at most 8 lines).
    my $last = $at;
    my $statement = $line;
    while ($statement !~ /[;{]/ && $last < $#$code && $last < $at + 7) {
      $statement .= " " . $code->[++$last];
    }
    for my $pattern (@Patterns) {
      my ($name, $call, $unless) = @$pattern;
      next unless $line =~ /$call/;
      my ($start, $end) = ($-[0], $+[0]);
      my $before = substr($line, 0, $start);
      # A declaration or definition of a function of that name, not a call.
      next if $before =~ /^\s*(?:[\w:<>*&]*\w[\w:<>*&]*\s+)+[*&]*(?:\w+::)*$/ &&
              $before !~ /\b(?:return|else|throw|co_return|case)\s+$/;
      # read and write of the system: a file that declares them, and their arguments
      # (members of the same names read and write messages and streams).
      if ($name eq "read_write") {
        next unless $system_io;
        (my $function = substr($line, $start, $end - $start)) =~ s/[\s(:]//g;
        my $wanted = $function =~ /^p(?:read|write)/ ? 3 : 2;
        next unless commas(substr($statement, $end)) == $wanted;
      }
      if ($name eq "poll_timeout") {
        (my $function = substr($line, $start, $end - $start)) =~ s/[\s(:]//g;
        next if poll_timeout_bounded($function, arguments(substr($statement, $end)));
      }
      next if defined $unless && $statement =~ $unless;
      my $mark = marker($code, $comment, $at, $last);
      my $where = "$path:" . ($at + 1);
      (my $shown = $line) =~ s/^\s+|\s+$//g;
      if (!defined $mark) {
        push @unmarked, "$where: $name: $shown";
      } elsif ($mark =~ /^(?:own|none)\b/) {
      } elsif ($mark =~ /^row\s+([\w:~]+)/) {
        push @failures, "$where: marker names a Waits row that is not there: $table_file $1"
            unless $row{"$table_file\t$1"};
      } else {
        push @failures, "$where: unknown wait marker \"$mark\" (own, none or row <Name>)";
      }
      last;
    }
  }
}
print "$_\n" for @failures;
if ($list) {
  print "$_\n" for @unmarked;
  exit(@failures ? 1 : 0);
}
for (@unmarked) {
  print "$_\n";
}
if (@unmarked) {
  print scalar(@unmarked) . " call(s) may block without a bound: mark each as waiting on this process's own threads (// wait: own ...), as not blocking (// wait: none, ...), or give it a row in the README's Waits table and mark it // wait: row <Name>\n";
}
exit((@failures || @unmarked) ? 1 : 0);
PERL
)"
