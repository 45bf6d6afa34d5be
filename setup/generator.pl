# generator.pl: Nimbo's integration code generator.
#
# Compiled by the persistent interpreter as the body of the handler of package
# SetupScript; each run starts with its own variables empty. The four inputs are
# package variables that the caller sets before every run:
#   $project_path  holds nimbo.natives.h, receives MyNimbo.h, MyNimbo.cpp and
#                  the engine library files
#   $output_path   where the host's executables are
#   $nimbo_dir     the script directory, relative to the output directory
#   $MinGW_dir     the tool chain's binaries directory, as the host uses it
#   $target        the machine the host and its scripts are built for, as
#                  the GNU tool chain names it: x86_64-linux-gnu or
#                  x86_64-w64-mingw32 (64-bit Windows); unset or empty, this
#                  one (x86-64 Linux)
#   $copy_libraries "0": NimboLib.lib and NimboLib-d.lib are not copied into
#                  the project (a build that links the library where it is);
#                  unset or anything else, they are
# Files without a directory come from the current directory: messages.h,
# template.cpp, NimboLib.lib, NimboLib-d.lib, Nimbo.h and Redirect.h.
# What the generator prints is its progress. Every file it writes or copies
# goes first to a new file in the same directory, and all of them take the
# places of the old ones only once the whole run has succeeded: a run that
# stops, for whatever reason, leaves every file as it was. A failure dies
# with the file's name and the system's reason ("path: reason"); a fault of
# the natives header with "header:line: error: ...".

use strict;
use Fcntl qw(O_WRONLY O_CREAT O_EXCL);
use Errno qw(EEXIST);
our ($project_path, $output_path, $nimbo_dir, $MinGW_dir, $target, $copy_libraries);
# The natives header's path, for the messages of its faults.
our $natives_path;

my $mynimboh = "MyNimbo.h";
my $mynimbocpp = "MyNimbo.cpp";
my $messages_file = "messages.h";
my $exported_function = "ProcessMessage";

# The compiler's name of int ProcessMessage(UINT, WPARAM, LPARAM) on each
# target: WPARAM and LPARAM are unsigned long and long (m, l) on x86-64
# Linux, unsigned long long and long long (y, x) on 64-bit Windows.
my %process_message_symbols = (
    "x86_64-linux-gnu" => "_Z14ProcessMessagejml",
    "x86_64-w64-mingw32" => "_Z14ProcessMessagejyx",
);

# Nimbo_Init copies both directories into buffers of MAX_PATH characters.
my $max_dir = 259;

# An identifier of C++: ASCII letters, digits and "_", and the bytes of a
# UTF-8 character, which g++ takes in a name.
our $ident = qr/[A-Za-z_\x80-\xff][\w\x80-\xff]*/;

# Calling-convention words: no part of a native's result type.
our %call_word = map { $_ => 1 } qw(
    __stdcall __cdecl __fastcall __thiscall __vectorcall __clrcall
    WINAPI APIENTRY CALLBACK PASCAL NIMBO_NATIVE_CALL);

# A fault of the natives header at line $number.
sub header_fault
{
    my ($number, $text) = @_;
    die "$natives_path:$number: error: $text\n";
}

sub directory_of
{
    my ($path) = @_;
    return "." unless $path =~ m{\A(.*)/[^/]*\z}s;
    return $1 eq "" ? "/" : $1;
}

# The file a path names once its symbolic links are followed: the one an
# output takes the place of (a link that points nowhere names the file it
# would create).
sub final_path
{
    my ($path) = @_;
    my $shown = $path;
    for (my $hops = 0; -l $path; $hops++) {
        die "$shown: Too many levels of symbolic links\n" if $hops >= 40;
        my $to = readlink $path;
        die "$shown: $!\n" unless defined $to;
        $path = $to =~ m{\A/} ? $to : directory_of($path) . "/$to";
    }
    return $path;
}

# Refuses an output whose place holds something other than a regular file
# (a directory, a device): nothing could take its place whole.
sub check_target
{
    my ($path) = @_;
    my $final = final_path($path);
    die "$path: Not a regular file\n" if -e $final && !-f _;
    return $final;
}

# Writes $bytes to a new file beside the output at $path, under a name
# nobody can have prepared (created exclusively, never through a link), and
# notes it in @$staged; the output itself is not touched. Dies with the
# output's name and the system's reason when the new file cannot be made or
# not every byte reaches it.
sub stage_file
{
    my ($staged, $path, $bytes) = @_;
    my $final = check_target($path);
    (my $base = $final) =~ s{\A.*/}{}s;
    my $dir = directory_of($final);
    my ($fh, $temp);
    for (my $try = 0; !$fh; $try++) {
        $temp = sprintf("%s/.%s.%08x%08x.tmp", $dir, $base, int(rand(2**32)), int(rand(2**32)));
        last if sysopen($fh, $temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        die "$path: $!\n" if $! != EEXIST || $try >= 16;
    }
    push @$staged, [$temp, $final, $path];
    binmode $fh;
    print {$fh} $bytes or die "$path: $!\n";
    close $fh or die "$path: $!\n";
    # The new file keeps the old one's permissions.
    my @old = stat $final;
    chmod $old[2] & 07777, $temp if @old;
}

# The staged files take the places of their outputs.
sub commit_staged
{
    my ($staged) = @_;
    while (my $entry = shift @$staged) {
        my ($temp, $final, $path) = @$entry;
        next if rename $temp, $final;
        my $error = "$path: $!\n";
        unlink $temp;
        die $error;
    }
}

sub discard_staged
{
    my ($staged) = @_;
    unlink $_->[0] foreach @$staged;
    @$staged = ();
}

# The bytes of a file, read whole; dies with its name and the reason. A
# header to read must be a regular file: a directory reads as nothing, a
# FIFO or a device may never end.
sub read_file
{
    my ($path, $regular) = @_;
    die "$path: Not a regular file\n" if $regular && -e $path && !-f _;
    open(my $fh, "<", $path) or die "$path: $!\n";
    binmode $fh;
    local $/;
    my $bytes = <$fh>;
    die "$path: $!\n" unless defined $bytes;
    close $fh;
    return $bytes;
}

# Byte-for-byte copy of a file, staged; nothing to do when source and
# destination are one file (a copy of it onto itself would first empty it).
sub copy_file
{
    my ($staged, $source, $destination) = @_;
    my @from = stat $source or die "$source: $!\n";
    my @to = stat final_path($destination);
    return if @to && $from[0] == $to[0] && $from[1] == $to[1];
    stage_file($staged, $destination, read_file($source));
}

# The text of a C string literal holding exactly the bytes of $value: the
# backslash, the double quote and the question mark (trigraphs) are escaped,
# every byte outside printable ASCII becomes a three-digit octal escape, which
# no following digit can lengthen.
sub c_literal
{
    my ($value) = @_;
    $value =~ s/([\\"?])/\\$1/g;
    $value =~ s/([^\x20-\x7e])/sprintf("\\%03o", ord($1))/ge;
    return $value;
}

# Words that end a type, never a name: "unsigned long" and "const char*"
# are parameters without a name, and none of them names a native. (Package
# variables: the subs here are compiled once and read them at every run.)
our %type_word = map { $_ => 1 } qw(
    void bool char wchar_t char8_t char16_t char32_t short int long signed
    unsigned float double auto const volatile struct class union enum
    typename register);

# Words that may not stand in the result of a native: the generated pointer
# type and wrapper could not carry them.
our %storage_word = map { $_ => 1 } qw(
    static extern inline virtual typedef friend constexpr consteval
    thread_local register template operator using namespace return sizeof
    decltype);

# Where the parenthesis that opens at $open closes in $text (the index of
# its ")"), passing over string and character literals; -1 when it never
# closes.
sub closing_parenthesis
{
    my ($text, $open) = @_;
    my $depth = 0;
    pos($text) = $open;
    while ($text =~ /\G(?:("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')|([(\[{])|([)\]}])|[^"'()\[\]{}]+|["'])/gcs) {
        next if defined $1;
        if (defined $2) { $depth++; next; }
        if (defined $3) {
            $depth--;
            return pos($text) - 1 if $depth == 0;
        }
    }
    return -1;
}

# A parameter list without its parentheses, split at its own commas (not at
# those inside parentheses, brackets, braces, template arguments or
# literals): each piece with the offset where it starts. A "<" opens
# template arguments when it follows a name ("std::pair<int, int> p").
sub split_parameters
{
    my ($inner) = @_;
    my (@pieces, $depth, $angles, $start);
    ($depth, $angles, $start) = (0, 0, 0);
    pos($inner) = 0;
    while ($inner =~ /\G(?:("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')|([(\[{])|([)\]}])|(,)|(<)|(>)|[^"'()\[\]{},<>]+|["'])/gcs) {
        if (defined $2) { $depth++; }
        elsif (defined $3) { $depth-- if $depth > 0; }
        elsif (defined $5) { $angles++ if substr($inner, 0, pos($inner) - 1) =~ /[\w\x80-\xff]\s*\z/; }
        elsif (defined $6) { $angles-- if $angles > 0; }
        elsif (defined $4 && $depth == 0 && $angles == 0) {
            push @pieces, [substr($inner, $start, pos($inner) - 1 - $start), $start];
            $start = pos($inner);
        }
    }
    push @pieces, [substr($inner, $start), $start];
    return @pieces;
}

# Where the default of a parameter begins (its own "="), or -1.
sub default_at
{
    my ($parameter) = @_;
    my $depth = 0;
    pos($parameter) = 0;
    while ($parameter =~ /\G(?:("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')|([(\[{<])|([)\]}>])|(=)|[^"'()\[\]{}<>=]+|["'])/gcs) {
        if (defined $2) { $depth++; }
        elsif (defined $3) { $depth-- if $depth > 0; }
        elsif (defined $4 && $depth == 0) { return pos($parameter) - 1; }
    }
    return -1;
}

# The name a wrapper forwards for one parameter (its default left out):
# the name inside the parentheses of a pointer or reference to a function
# or an array ("void (*cb)(int, int)", "int (&row)[4]"), the name before the
# parameters of a function ("void f(int)"), or else the last identifier,
# after any array bounds. Undefined when the parameter has no name.
sub parameter_name
{
    my ($parameter) = @_;
    $parameter =~ s/\A\s+|\s+\z//g;
    my $open = index($parameter, "(");
    if ($open >= 0) {
        my $close = closing_parenthesis($parameter, $open);
        my $group = $close > $open ? substr($parameter, $open + 1, $close - $open - 1) : "";
        if ($group =~ /\A\s*(?:$ident\s+)*(?:$ident\s*::\s*)*[*&]/) {
            (my $declarator = $group) =~ s/\A.*[*&]//s;
            $declarator =~ s/(?:\s*\[[^\]]*\])+\s*\z//;
            return undef unless $declarator =~ /($ident)\s*\z/;
            return $type_word{$1} ? undef : $1;
        }
        my $before = substr($parameter, 0, $open);
        if ($before =~ /\S\s+($ident)\s*\z/ && !$type_word{$1}) {
            return $1;
        }
    }
    $parameter =~ s/(?:\s*\[[^\]]*\])+\z//;
    return undef unless $parameter =~ /\A(.*?)($ident)\z/s;
    my ($type, $name) = ($1, $2);
    return undef if $type !~ /\S/ || $type =~ /::\s*\z/ || $type_word{$name};
    return $name;
}

# A line of the header as a message shows it: whole, with a NUL byte and
# other control characters written as escapes.
sub shown_line
{
    my ($line) = @_;
    $line =~ s/\0/\\0/g;
    $line =~ s/([\x01-\x08\x0b-\x1f\x7f])/sprintf("\\x%02x", ord($1))/ge;
    return $line;
}

# The header's text as the generator reads it: its logical lines, each with
# the number of the line it begins on. Line ends of any system (CR LF, CR,
# LF) end a line; a backslash at the end of a line joins the next to it;
# comments are gone, // ones and /* */ ones (over several lines, too: the
# text after the comment joins the line it began on, and the lines it took
# stay empty, so that every later line keeps its number); string and
# character literals are passed over whole. Dies for a comment that is
# never closed.
sub logical_lines
{
    my ($text) = @_;
    my @lines;
    my ($line, $number, $physical, $pending) = ("", 1, 1, 0);
    pos($text) = 0;
    while (pos($text) < length $text) {
        if ($text =~ /\G\\\n/gc) {
            $physical++;
            $pending++;
        } elsif ($text =~ /\G\n/gc) {
            push @lines, [$number, $line];
            push @lines, [$number + $_, ""] foreach 1 .. $pending;
            $physical++;
            ($line, $number, $pending) = ("", $physical, 0);
        } elsif ($text =~ /\G("(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?)/gcs) {
            $line .= $1;
        } elsif ($text =~ m{\G//(?:[^\\\n]|\\(?!\n)|\\\n)*}gc) {
            my $joined = ($& =~ tr/\n//);
            $physical += $joined;
            $pending += $joined;
        } elsif ($text =~ m{\G/\*}gc) {
            my $from = $physical;
            header_fault($from, "this /* comment is never closed")
                unless $text =~ m{\G(.*?)\*/}gcs;
            my $spanned = ($1 =~ tr/\n//);
            $physical += $spanned;
            $pending += $spanned;
            # As the compiler reads it: one blank where the comment parts
            # two words.
            $line .= " " if $line =~ /\w\z/ && substr($text, pos($text), 1) =~ /\w/;
        } elsif ($text =~ m{\G([^\n"'/\\]+|.)}gcs) {
            $line .= $1;
        }
    }
    push @lines, [$number, $line] if $line ne "" || $pending;
    push @lines, [$number + $_, ""] foreach 1 .. $pending;
    return @lines;
}

# The inputs. A missing MinGW directory is only reported: Nimbo_Init then
# copies an empty one.
die "Project path not defined.\n" unless $project_path;
die "Output path not defined.\n" unless $output_path;
print "MinGW directory not defined.\n" unless $MinGW_dir;
my $target_name = defined $target && $target ne "" ? $target : "x86_64-linux-gnu";
die "Unknown target '$target_name': one of " . join(", ", sort keys %process_message_symbols) . ".\n"
    unless exists $process_message_symbols{$target_name};
my $process_message_symbol = $process_message_symbols{$target_name};

# Both directories must fit Nimbo_Init's buffers; refused before any file is
# touched, so no generated code can overflow them.
die "Script directory too long: " . length($nimbo_dir) . " characters, at most $max_dir fit.\n"
    if length($nimbo_dir) > $max_dir;
die "MinGW directory too long: " . length($MinGW_dir) . " characters, at most $max_dir fit.\n"
    if length($MinGW_dir) > $max_dir;

# Every output is staged (written whole to a new file beside it) and all
# of them take their places at the end; whatever stops the run on the way
# removes the staged files and leaves every output as it was.
my @staged;
my $finished = eval {

print "opening '$project_path/$mynimbocpp'\n";
check_target("$project_path/$mynimbocpp");
print "opening '$project_path/$mynimboh'\n";
check_target("$project_path/$mynimboh");
print "opening '$project_path/nimbo.natives.h'\n";
$natives_path = "$project_path/nimbo.natives.h";
my $natives_text = read_file($natives_path, 1);
# An editor's UTF-8 byte order mark is no part of the first line.
$natives_text =~ s/\A\xEF\xBB\xBF//;
header_fault(1, "the header is empty: declare the natives in it (a header with only a comment gives glue without natives)")
    if $natives_text eq "";
$natives_text =~ s/\r\n?/\n/g;
my @raw_lines = split /\n/, $natives_text, -1;

# The natives header, line by line; each declaration adds one entry to each
# piece of generated text. Preprocessor lines are passed over, and so is
# what #if 0 (or the #else of #if 1) leaves out; every other branch is read,
# since the generator cannot tell which one a compiler takes.
print "parsing '$project_path/nimbo.natives.h'\n";
my $typedefs = "";
my $funcstruct = "typedef struct\n{\n";
my $registerfuncfill = "";
my $protos = "";
my %bodies;
my %returns_void;
my %declared;   # declared name => line
my %generated;  # capitalised name => [declared name, line]
my @conditions; # one per open #if: [the line, 1 read, 0 left out, -1 left out by a branch around it]
my $own_lines = ""; # the header's preprocessor lines, for both sides' headers
my $forwards = 0;   # natives with a parameter forwarded by std::forward
my $num = 0;
foreach my $logical (logical_lines($natives_text))
{
    my ($number, $line) = @$logical;
    my $shown = shown_line(defined $raw_lines[$number - 1] ? $raw_lines[$number - 1] : $line);
    header_fault($number, "the line holds a NUL byte: '$shown'") if $line =~ /\0/;

    if ($line =~ /\A\s*#\s*(\w*)\s*(.*?)\s*\z/)
    {
        my ($directive, $condition) = ($1, $2);
        # The host's types and macros that natives use reach the glue and
        # the scripts: every line of the preprocessor, in its order, so that
        # its conditions stay around what they guard.
        $own_lines .= "$line\n" unless $directive eq "pragma" && $condition =~ /\Aonce\b/;
        my $outside = @conditions && $conditions[-1][1] != 1;
        if ($directive =~ /\Aif(?:n?def)?\z/) {
            my $state = $outside ? -1 : ($directive eq "if" && $condition eq "0") ? 0 : 1;
            push @conditions, [$number, $state, $directive eq "if" && $condition eq "1"];
        } elsif ($directive =~ /\A(?:else|elif|elifn?def)\z/ && @conditions) {
            my $frame = $conditions[-1];
            if ($frame->[1] != -1) {
                # After #if 1 nothing else is taken; after #if 0, or any
                # other condition, the next branch may be.
                $frame->[1] = $frame->[2] ? 0 : 1;
            }
        } elsif ($directive eq "endif" && @conditions) {
            pop @conditions;
        }
        next;
    }
    next if @conditions && $conditions[-1][1] != 1;
    next if $line =~ /\A\s*Z/;
    next if $line !~ /\S/;

    # A declaration: the result type, the name, its parameter list and a
    # semicolon, nothing else. Each macro is taken out as a word, once.
    my $proto = "$line\n";
    $proto =~ s/\bNIMBO_NATIVE\b//;
    $proto =~ s/\bNIMBO_NATIVE_CALL\b//;
    $proto =~ s/\A\s+//;
    my $unreadable = "$natives_path:$number: error: this line cannot be read as a native: '$shown'\n"
        . "$natives_path:$number: note: declare each native on a line of its own: NIMBO_NATIVE <result> NIMBO_NATIVE_CALL <Name>(<parameters>);\n";
    # The name is the word before the first parenthesis that follows a
    # word; everything before the name, a "*" or "&" written against it
    # too, is the result type.
    die $unreadable unless $proto =~ /($ident)\s*\(/g;
    my ($oname, $open, $cleanproto) = ($1, pos($proto) - 1, substr($proto, 0, $-[1]));
    my $close = closing_parenthesis($proto, $open);
    die $unreadable if $close < 0 || substr($proto, $close + 1) !~ /\A\s*;\s*\z/;
    my $params = substr($proto, $open, $close - $open + 1);
    my $key = $proto;
    # A calling convention written in the result goes into the pointer
    # type's declarator, where it belongs, in place of NIMBO_NATIVE_CALL.
    my $convention = "NIMBO_NATIVE_CALL";
    foreach my $word (grep { $call_word{$_} } ($cleanproto =~ /($ident)/g)) {
        $convention = $word;
        $cleanproto =~ s/(?<![\w\x80-\xff])\Q$word\E(?![\w\x80-\xff])\s*//;
    }
    (my $result = $cleanproto) =~ s/\A\s+|\s+\z//g;
    die $unreadable if $result !~ /\w/ || $result =~ /[()"';{}\[\]=]/ || $type_word{$oname} || $storage_word{$oname}
        || grep { $storage_word{$_} } ($result =~ /([A-Za-z_]\w*)/g);
    $protos .= "$line\n";

    my $name = ucfirst($oname);
    header_fault($number, "native '$oname' is declared twice, first on line $declared{$oname}")
        if exists $declared{$oname};
    header_fault($number, "natives '$generated{$name}[0]' (line $generated{$name}[1]) and '$oname' both give "
        . "the generated names lpfn$name and fn$name; rename one of them")
        if exists $generated{$name};
    $declared{$oname} = $number;
    $generated{$name} = [$oname, $number];

    header_fault($number, "native '$oname' returns a reference, which its wrapper cannot give while no natives are registered")
        if $result =~ /&\z/;

    # Each parameter is forwarded by its name; "()" and "(void)" forward none.
    # A default stays in the wrapper, so that a script may leave the argument
    # out, but not in the pointer type, which may not have one.
    my $inner = substr($params, 1, length($params) - 2);
    my @args;
    my $typed = "";
    my $at = 0;
    if ($inner =~ /\S/ && $inner !~ /\A\s*void\s*\z/)
    {
        foreach my $piece (split_parameters($inner))
        {
            my ($parameter, $offset) = @$piece;
            my $default = default_at($parameter);
            my $declaration = $default < 0 ? $parameter : substr($parameter, 0, $default);
            (my $plain = $declaration) =~ s/\A\s+|\s+\z//g;
            header_fault($number, "native '$oname': a variable argument list ('...') cannot be forwarded by its wrapper")
                if $plain =~ /\.\.\.\z/;
            my $argument = parameter_name($plain);
            header_fault($number, "native '$oname': parameter '$plain' has no name to forward; name every parameter")
                unless defined $argument;
            # An rvalue reference is a name, and so an lvalue, in the
            # wrapper: it is passed on as what it was declared.
            if ($plain =~ /&&/ && $plain !~ /\(/) {
                (my $type = $plain) =~ s/\s*\Q$argument\E(?:\s*\[[^\]]*\])*\s*\z//;
                $argument = "std::forward<$type>($argument)";
                $forwards++;
            }
            push @args, $argument;
            if ($default >= 0) {
                $typed .= substr($inner, $at, $offset - $at) . ($declaration =~ s/\s+\z//r);
                $at = $offset + length($parameter);
            }
        }
    }
    $params = "(" . $typed . substr($inner, $at) . ")" if $at > 0;

    $typedefs .= "typedef NIMBO_NATIVE $cleanproto ($convention* lpfn$name)$params;\n";
    $registerfuncfill .= "\tnatives.fn$name = $oname;\n";
    $funcstruct .= "\tlpfn$name fn$name;\n";
    $bodies{$key} = "natives.fn$name(" . join(", ", @args) . ")";
    $returns_void{$key} = ($result =~ /(?<![\w\x80-\xff])void\z/ && $result !~ /[*&]/);
    $num++;
}
header_fault($conditions[-1][0], "this #if is never closed by an #endif") if @conditions;
$funcstruct .= "} NATIVES;\n";

# Only the first paragraph of messages.h is taken: comments and messages
# that a host keeps below it stay out of the generated headers. Its line
# ends, too, may be those of any system.
print "done. $num natives found.\n";
print "reading '$messages_file'\n";
my $messages_text = read_file($messages_file, 1);
$messages_text =~ s/\A\xEF\xBB\xBF//;
$messages_text =~ s/\r\n?/\n/g;
my $messages;
{
    open(my $paragraphs, "<", \$messages_text) or die "$!";
    local $/ = "";
    $messages = <$paragraphs>;
    close $paragraphs;
}
$messages = "" unless defined $messages;

# The host glue, up to the natives table's declarations.
my $gmt = gmtime;
print "writing '$project_path/$mynimbocpp'\n";
print "writing '$project_path/$mynimboh'\n";
# Each file is made in memory and staged whole.
my ($mynimbocpp_text, $mynimboh_text, $nimboh_text, $nimbodef_text) = ("", "", "", "");
open(my $mynimbocpp_fh, ">", \$mynimbocpp_text) or die "$!";
open(my $mynimboh_fh, ">", \$mynimboh_text) or die "$!";
# The header's own lines, after the natives' macros, which they may use.
my $own_block = $own_lines eq "" ? "" : "// From nimbo.natives.h\n$own_lines\n";

print $mynimboh_fh "// File generated by NimboSetup on $gmt\n",
    "\n",
    "#include \"Nimbo.h\" // CNimbo class\n",
    "\n",
    $messages, "\n",
    "\n",
    "#define NIMBO_NATIVE\n",
    "#define NIMBO_NATIVE_CALL __stdcall\n",
    "\n",
    $own_block,
    "#ifdef _DEBUG\n",
    "#pragma comment(lib, \"NimboLib-d.lib\")\n",
    "#else\n",
    "#pragma comment(lib, \"NimboLib.lib\")\n",
    "#endif\n",
    "\n";

print $mynimbocpp_fh "// File generated by NimboSetup on $gmt\n",
    "\n",
    "#include \"stdafx.h\"\n",
    "#include \"MyNimbo.h\"\n",
    "\n\n",
    $typedefs, "\n\n",
    $funcstruct, "\n\n",
    $protos, "\n\n";

# The directories as C string literals. The files below are still
# written under the directory as entered; only Nimbo_Init sees the escapes.
my $script_dir = $nimbo_dir;
$nimbo_dir = c_literal($nimbo_dir);
$MinGW_dir = c_literal($MinGW_dir);

print $mynimbocpp_fh "void Nimbo_RegisterNatives(CNimbo &nimbo)\n",
    "{\n",
    "\tNATIVES natives;\n",
    $registerfuncfill,
    "\n",
    "\tnimbo.nmbSendMessage(NM_REGISTER_NATIVES, (WPARAM)&natives);\n",
    "}\n",
    "\n",
    "void Nimbo_Init(char *nimbodir, char *mingwdir)\n",
    "{\n",
    "\tstrcpy(nimbodir, \"$nimbo_dir\");\n",
    "\tstrcpy(mingwdir, \"$MinGW_dir\");\n",
    "}\n";
close $mynimbocpp_fh;
close $mynimboh_fh;
stage_file(\@staged, "$project_path/$mynimbocpp", $mynimbocpp_text);
stage_file(\@staged, "$project_path/$mynimboh", $mynimboh_text);
print "closing '$project_path/$mynimbocpp'\n";
print "closing '$project_path/$mynimboh'\n";

# The script header.
my $script_path = "$output_path/$script_dir";
print "opening '$script_path/nimbo.h'\n";
print "writing '$script_path/nimbo.h'\n";
open(my $nimboh_fh, ">", \$nimboh_text) or die "$!";
print $nimboh_fh "// Do not modify this file, or Nimbo may not\n",
    "// be working properly with new compiled scripts.\n",
    "//\n",
    "// File generated by NimboSetup on $gmt.\n",
    "//\n",
    "\n",
    "#ifdef BUILD_DLL\n",
    "#define EXPORT __declspec(dllexport)\n",
    "#else\n",
    "#define EXPORT __declspec(dllimport)\n",
    "#endif\n",
    "\n",
    "#define EXPORT_CALL __stdcall\n",
    "\n",
    "#define NIMBO_NATIVE\n",
    "#define NIMBO_NATIVE_CALL __stdcall\n",
    "\n",
    "// Some useful headers\n",
    "#define WIN32_LEAN_AND_MEAN\n",
    "#include <windows.h>\n",
    "#include <stdio.h>\n",
    "#include <stdlib.h>\n",
    "#include <math.h>\n",
    "\n",
    "// The one and only (by default) exported function\n",
    "EXPORT int EXPORT_CALL $exported_function(UINT nMsg, WPARAM wParam=0, LPARAM lParam=0);\n",
    "\n",
    "// Messages\n",
    $messages, "\n",
    "\n",
    ($forwards ? "#include <utility> // std::forward\n" : ""),
    $own_block,
    "// Native functions typedefs\n",
    $typedefs, "\n",
    "\n",
    "// Native functions struct\n",
    $funcstruct, "\n",
    "\n",
    "#define FAKE_NUMBER ((UINT)-1)\n",
    "\n",
    "#define BEGIN_DLLMAIN \\\n",
    "BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpReserved) \\\n",
    "{ switch (fdwReason) { case FAKE_NUMBER: {\n",
    "#define ON_REASON_INLINE(reason) break; } case reason: {\n",
    "#define END_DLLMAIN } } return TRUE; }\n",
    "\n",
    "\n",
    "#define BEGIN_MESSAGE_MAP \\\n",
    "EXPORT int EXPORT_CALL $exported_function(UINT nMsg, WPARAM wParam, LPARAM lParam) \\\n",
    "{ \\\n",
    "\tswitch (nMsg) \\\n",
    "\t{ \\\n",
    "\t\tcase NM_RUN: \\\n",
    "\t\t\tif (!g_bRegistered) \\\n",
    "\t\t\t\treturn -1; \\\n",
    "\t\t\tg_bAbort = false; \\\n",
    "\t\t\tbreak; \\\n",
    "\t\tcase NM_ABORT: \\\n",
    "\t\t\tg_bAbort = true; \\\n",
    "\t\t\tbreak; \\\n",
    "\t\tcase NM_REGISTER_NATIVES: \\\n",
    "\t\t\tif (!wParam) \\\n",
    "\t\t\t{ \\\n",
    "\t\t\t\tg_bRegistered = false; \\\n",
    "\t\t\t\treturn -1; \\\n",
    "\t\t\t} \\\n",
    "\t\t\tmemcpy(&g_natives, (NATIVES*)wParam, sizeof(NATIVES)); \\\n",
    "\t\t\tg_bRegistered = true; \\\n",
    "\t} \\\n",
    "\tswitch (nMsg) \\\n",
    "\t{ \\\n",
    "\t\tcase FAKE_NUMBER: \\\n",
    "\t\t{\n",
    "\t\t\t\n",
    "#define ON_MESSAGE(msg, func) break; } case msg: { return func(wParam, lParam);\n",
    "#define ON_MESSAGE_INLINE(msg) break; } case msg: {\n",
    "\n",
    "#define END_MESSAGE_MAP \\\n",
    "\t\t} \\\n",
    "\t} \\\n",
    "\treturn 0; \\\n",
    "}\n",
    "\n",
    "#define DECLARE_MESSAGE_FUNC(func) inline int func(WPARAM wParam, LPARAM lParam)\n",
    "\n",
    "#define ABORTED g_bAbort\n",
    "\n",
    "#define DECLARE_NATIVE_FUNCTIONS \\\n",
    # The host's thread writes the flag (NM_ABORT) while the worker's loop
    # tests it: volatile makes every test of ABORTED load it afresh.
    "static volatile bool g_bAbort = false, g_bRegistered = false; \\\n",
    "NATIVES g_natives; \\\n";

# The wrappers, sorted so that the same natives give the same header every
# time: a native is called only while natives are registered; a wrapper with
# a result gives a value-initialised one otherwise.
foreach my $key (sort keys %bodies)
{
    (my $declaration = $key) =~ s/;?\s*\z//;
    print $nimboh_fh " \\\n",
        "inline $declaration { if (g_bRegistered)",
        ($returns_void{$key} ? " " : " return "),
        "g_", $bodies{$key}, ";",
        ($returns_void{$key} ? "" : " return {};"),
        " }";
}
print $nimboh_fh "\n\n";
close $nimboh_fh;
stage_file(\@staged, "$script_path/nimbo.h", $nimboh_text);
print "closing '$script_path/nimbo.h'\n";

# The export definitions: the plain name the engine looks up, mapped onto
# the target compiler's name of ProcessMessage(UINT, WPARAM, LPARAM).
print "writing DEF file '$script_path/nimbo.def'\n";
open(my $nimbodef_fh, ">", \$nimbodef_text) or die "$!";
print $nimbodef_fh "EXPORTS\n",
    "$exported_function = $process_message_symbol\n",
    $process_message_symbol;
close $nimbodef_fh;
stage_file(\@staged, "$script_path/nimbo.def", $nimbodef_text);

# The starting script and the engine's files.
print "copying template script to '$script_path/template.cpp'\n";
copy_file(\@staged, "template.cpp", "$script_path/template.cpp");
if (!defined $copy_libraries || $copy_libraries ne "0") {
    print "copying NimboLib.lib to '$project_path/NimboLib.lib'\n";
    copy_file(\@staged, "NimboLib.lib", "$project_path/NimboLib.lib");
    print "copying NimboLib-d.lib to '$project_path/NimboLib-d.lib'\n";
    copy_file(\@staged, "NimboLib-d.lib", "$project_path/NimboLib-d.lib");
}
print "copying CNimbo class header to '$project_path/Nimbo.h'\n";
copy_file(\@staged, "Nimbo.h", "$project_path/Nimbo.h");
copy_file(\@staged, "Redirect.h", "$project_path/Redirect.h");

commit_staged(\@staged);
1;
};
if (!$finished) {
    my $error = $@;
    discard_staged(\@staged);
    die $error;
}

print "\nAll Done!\nDon't forget to add MyNimbo.cpp and MyNimbo.h to your project.\n";
print "If you need to use CNimbo class, include the file MyNimbo.h.\n";
