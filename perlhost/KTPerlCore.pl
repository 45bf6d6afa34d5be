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

    our (%Cache, $_stream_stderr, $_stream_stdout, %_interpreter_package, @_states, $_compile_text,
         $_time_limit, $_timed_out);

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

# A reset empties the string and moves the position back: the readers
# never look beyond the position, and a handle opened again after a script
# closed it appends to what this call wrote.
sub empty_outputs {
    empty_stdout();
    empty_stderr();
}

sub empty_stdout {
    seek STDOUT, 0, 0;
    $_stream_stdout = "";
}

sub empty_stderr {
    seek STDERR, 0, 0;
    $_stream_stderr = "";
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

# What a script changes for the whole interpreter and process goes back
# after each call: %SIG, with __DIE__ and __WARN__ (a handler of a script
# would run for every later death and warning; a signal it handled, SEGV or
# CHLD say, goes back to what %SIG held before: KTPerl keeps what it held
# and knows whether a call stored to it, so a call that did not costs
# nothing; reading an entry perl never set would ask the system); the
# captured handles (a
# script that closed or reopened STDOUT or STDERR gets them back, with what
# it wrote before); the default output handle and autoflush. The separators
# and record ends are the defaults while a script runs and come back after
# it. exit in a Perl thread ends that thread, not the process. The states
# saved by calls that nest (a script may call execute) form a stack; after
# an exit, which leaves them all, the host calls restore_state.
sub _reopen {
    my ($fh, $stream, $name) = @_;
    return if tell($fh) >= 0 && grep { $_ eq 'scalar' } PerlIO::get_layers($fh);
    open($fh, '+<:perlio:scalar', $stream) or die "Can't open $name: $!";
    seek $fh, 0, 2;
}

sub _restore {
    my ($state) = @_;
    my ($sig, $selected) = @$state;
    KTPerl::_sig_restore($sig);
    _reopen(\*STDERR, \$_stream_stderr, 'STDERR');
    _reopen(\*STDOUT, \$_stream_stdout, 'STDOUT');
    select STDERR; $| = 1;
    select STDOUT; $| = 1;
    select $selected if $selected ne 'main::STDOUT';
}

# The state before the outermost call, for the host after an exit.
sub restore_state {
    alarm 0 if $_time_limit;
    my $state = $_states[0];
    @_states = ();
    _restore($state) if $state;
}

# The text of a death, whatever it died with: an object whose conversion to
# text dies gives the text of that death, and so on inward; a death that
# reads as false or empty is a death all the same.
sub _death_text {
    my ($error) = @_;
    for (my $depth = 0; $depth < 16; $depth++) {
        my $text;
        my $converted = eval { $text = defined $error ? "$error" : ""; 1 };
        if ($converted) {
            return $text =~ /\n\z/ ? $text : "$text\n" if $text ne "";
            return "Died with " . (ref $error ? "an object of " . ref($error) : "an empty error")
                . " that reads as empty.\n";
        }
        $error = $@;
    }
    return "Died with an error whose text cannot be had: turning it into text died again and again.\n";
}

# Runs $code under eval with the interpreter's state kept; undef when it
# returned, else the text of its death.
sub _guarded {
    my ($code) = @_;
    push @_states, [KTPerl::_sig_save(), scalar select];
    local ($,, $\, $", $;, $/) = (undef, undef, ' ', "\034", "\n");
    local $threads::thread_exit_only = 1;
    # The time limit (the host's SetTimeLimit) is the outermost call's, and
    # ends the script as exit does: past every eval of its own.
    my $limited = $_time_limit && @_states == 1;
    local $SIG{ALRM} = sub { $_timed_out = 1; CORE::exit(255); } if $limited;
    alarm $_time_limit if $limited;
    my $returned = eval { $code->(); 1 };
    my $error = $@;
    alarm 0 if $limited;
    _restore(pop @_states);
    return $returned ? undef : _death_text($error);
}

# The compile itself, in a scope where the compiled code sees none of the
# lexicals of the core.
sub _compile_now {
    # A BEGIN block that dies with an object: perl turns it into text while
    # it unwinds the compile, and a conversion that dies there sends perl
    # round in circles for ever. It is turned into text at once, outside
    # any eval of the script's own ($^S is undefined while perl compiles).
    local $SIG{__DIE__} = sub { die _death_text($_[0]) if ref $_[0] && !defined $^S; };
    my $compiled = eval $_compile_text;
    die $@ unless $compiled;
}

# Compiles the script as the handler of package $packagename, replacing what
# the package held. A script that does not compile leaves its error on STDERR
# and the package without a handler. The script's lines keep their numbers,
# and its last line may be a comment. The packages of the interpreter itself
# (main, CORE, UNIVERSAL, those of the core modules) are never compiled over.
sub compile {
    my ($packagename, $script, $empty) = @_;
    empty_outputs() if $empty;
    if ($_interpreter_package{$packagename}) {
        warn "Package $packagename belongs to the interpreter: no script may be compiled as it.\n";
        return;
    }
    if (defined $Cache{$packagename}) {
        _delete_package($packagename);
        $Cache{$packagename} = undef;
    }
    # The body cut where a line ends the script text, and, when that does
    # not compile (the line was inside a string), the whole text.
    my @bodies = _handler_body($script);
    push @bodies, $script if $bodies[0] ne $script;
    my ($failed, $first_error);
    foreach my $body (@bodies) {
        local $_compile_text = "package $packagename; sub handler {\n#line 1\n" . $body . "\n;}\n1;";
        my $mark = tell STDERR;
        $failed = _guarded(\&_compile_now);
        last unless defined $failed;
        $first_error = $failed unless defined $first_error;
        last if $body eq $bodies[-1];
        _delete_package($packagename);
        seek STDERR, $mark, 0;
        substr($_stream_stderr, $mark) = "";
    }
    if (defined $failed) {
        warn $first_error;
        return;
    }
    $Cache{$packagename} = 1;
}

# Runs the package's handler, if it has one; a death, whatever it died
# with, becomes a warning on STDERR.
sub execute {
    my ($packagename, $empty) = @_;
    empty_outputs() if $empty;
    if (defined $Cache{$packagename}) {
        my $error = _guarded(sub { $packagename->handler(); });
        warn $error if defined $error;
    }
}

# Deletes the package with all its subs and variables (never one of the
# interpreter's). Its destructors are script code and run guarded.
sub clean {
    my ($packagename) = @_;
    if (defined $Cache{$packagename} && !$_interpreter_package{$packagename}) {
        my $error = _guarded(sub { _delete_package($packagename); });
        $Cache{$packagename} = undef;
        warn $error if defined $error;
    }
}

# The host calls this to prove that the core script is in place.
sub test {
    return 1;
}

# Deletes a script's package with its END blocks, which would otherwise pile
# up with every compile and run the code of a package that is gone.
sub _delete_package {
    my ($packagename) = @_;
    KTPerl::_drop_end_blocks($packagename);
    delete_package($packagename);
}

# The packages there before any script: the interpreter's own.
%_interpreter_package = map { (my $name = $_) =~ s/::\z//; ($name => 1) } grep { /::\z/ } keys %main::;
$_interpreter_package{$_} = 1 foreach qw(main CORE UNIVERSAL);

1;
