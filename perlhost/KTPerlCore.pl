# KTPerl's core script: run once when the interpreter is loaded, it makes the
# interpreter a host for named script packages. A script text is compiled once
# as the sub "handler" of a package of its own and can then be run any number
# of times; whatever scripts print on STDOUT and STDERR is kept in two
# in-memory strings that the host reads back. All subs live in package main,
# so scripts may call them too.

BEGIN {
    # Modules kept beside the program, searched after the built-in ones.
    push @INC, 'lib', 'site/lib';

    # In force inside this block only: neither the subs below nor the
    # scripts they compile run under them unless they ask for them.
    use strict;
    use warnings 'all';

    use Symbol qw(delete_package);
    use PerlIO::scalar;

    our (%Cache, $_stream_stderr, $_stream_stdout);

    # The captured outputs. The host keeps its own descriptors 1 and 2.
    close STDOUT;
    close STDERR;
    open(STDERR, '+>:perlio:scalar', \$_stream_stderr) or die "Can't open STDERR: $!";
    open(STDOUT, '+>:perlio:scalar', \$_stream_stdout) or die "Can't open STDOUT: $!";

    # Every print is in the string at once; STDOUT stays the default handle.
    select STDERR; $| = 1;
    select STDOUT; $| = 1;
}

# Runs when the interpreter is destructed, not at the end of the main program.
END {
    close STDOUT;
    close STDERR;
}

# A reset only moves the position back: later output overwrites the string
# from the start, and the readers never look beyond the position.
sub empty_outputs {
    seek STDOUT, 0, 0;
    seek STDERR, 0, 0;
}

sub empty_stdout {
    seek STDOUT, 0, 0;
}

sub empty_stderr {
    seek STDERR, 0, 0;
}

# Reading consumes nothing: the position is put back, so a second call gives
# the same text and further output goes behind it.
sub _read_back {
    my ($fh) = @_;
    my $pos = tell $fh;
    seek $fh, 0, 0;
    my $text;
    read $fh, $text, $pos;
    seek $fh, $pos, 0;
    return $text;
}

sub get_stderr {
    return _read_back(\*STDERR);
}

sub get_stdout {
    return _read_back(\*STDOUT);
}

# The script as the body of its handler, which ends with the handler's
# closing brace on a line of its own: whatever ends a script file for Perl
# must not swallow that brace. So the text is cut before a line that begins
# with __END__ or __DATA__, and POD still open at its end is closed. Lines
# of here-documents are passed over, so that such lines inside them stay
# text.
sub _handler_body {
    my ($script) = @_;
    my ($offset, $in_pod, @heredocs) = (0, 0);
    foreach my $line (split /(?<=\n)/, $script) {
        (my $text = $line) =~ s/\r?\n\z//;
        if (@heredocs) {
            my ($tag, $indented) = @{$heredocs[0]};
            shift @heredocs if $indented ? $text =~ /\A\s*\Q$tag\E\z/ : $text eq $tag;
        } elsif ($in_pod) {
            $in_pod = 0 if $text =~ /\A=cut/;
        } elsif ($text =~ /\A=[A-Za-z]/) {
            $in_pod = 1;
        } elsif ($text =~ /\A__(?:END|DATA)__(?!\w)/) {
            return substr($script, 0, $offset);
        } else {
            while ($text =~ /<<(~?)(?:([A-Za-z_]\w*)|\s*"([^"]*)"|\s*'([^']*)')/g) {
                push @heredocs, [defined $2 ? $2 : defined $3 ? $3 : $4, $1 eq '~'];
            }
        }
        $offset += length $line;
    }
    return $in_pod ? "$script\n=cut\n" : $script;
}

# Compiles the script as the handler of package $packagename, replacing what
# the package held. A script that does not compile leaves its error on STDERR
# and the package without a handler. The script's lines keep their numbers,
# and its last line may be a comment.
sub compile {
    my ($packagename, $script, $empty) = @_;
    empty_outputs() if $empty;
    if (defined $Cache{$packagename}) {
        delete_package($packagename);
        $Cache{$packagename} = undef;
    }
    my $code = "package $packagename; sub handler {\n#line 1\n" . _handler_body($script) . "\n;}";
    {
        # The compiled code must not see the arguments above.
        my ($packagename, $script);
        eval $code;
    }
    if ($@) {
        warn $@;
        return;
    }
    $Cache{$packagename} = 1;
}

# Runs the package's handler, if it has one; a death becomes a warning on
# STDERR.
sub execute {
    my ($packagename, $empty) = @_;
    empty_outputs() if $empty;
    if (defined $Cache{$packagename}) {
        eval { $packagename->handler(); };
        warn $@ if $@;
    }
}

# Deletes the package with all its subs and variables.
sub clean {
    my ($packagename) = @_;
    if (defined $Cache{$packagename}) {
        delete_package($packagename);
        $Cache{$packagename} = undef;
    }
}

# The host calls this to prove that the core script is in place.
sub test {
    return 1;
}

1;
