#!/usr/bin/perl
# seal.pl: the engine library as hosts get it. A host links NimboLib.lib
# into its own program, so every global symbol of the archive lands in the
# host's namespace: the library keeps global exactly what its installed
# headers declare, and the platform layer's functions go under names of
# Nimbo's own, which the SDK's copies of the layer's headers map the Win32
# names to. A host's own Sleep or CreateThread, or another Win32 layer, then
# meets nothing of Nimbo's.
#
#   seal.pl header IN OUT
#       OUT: the layer header IN, each function it declares redeclared with
#       the library's name for it (an asm label, as GCC and Clang take it).
#
#   seal.pl archive --in LIB --out LIB --work DIR --ld LD --objcopy OBJCOPY
#                   --nm NM --ar AR --libc LIBC --layer H... --public H...
#                   [--beside OBJ]
#       OUT: the archive LIB as one object (a partial link of its members),
#       whose global symbols are: what the headers given with --public and
#       --layer declare (the classes' members, vtables and type information,
#       the functions and variables), the layer's functions renamed; the
#       inline and template code every object may hold (weak and unique
#       symbols); and the C library's functions that the layer replaces for
#       the whole process (pthread_create). Everything else becomes local.
#       OBJ, an object that defines public names only, goes beside it as
#       it is.
use strict;
use warnings;

my $PREFIX = "NimboW32_";

sub ReadFile
{
    my ($path) = @_;
    open(my $fh, '<', $path) or die "$path: $!\n";
    local $/;
    my $text = <$fh>;
    close($fh);
    return $text;
}

sub WriteFile
{
    my ($path, $text) = @_;
    open(my $fh, '>', "$path.tmp") or die "$path.tmp: $!\n";
    print $fh $text or die "$path.tmp: $!\n";
    close($fh) or die "$path.tmp: $!\n";
    rename("$path.tmp", $path) or die "$path: $!\n";
}

# The header's code: comments and preprocessor lines blanked, strings kept.
sub Code
{
    my ($text) = @_;
    $text =~ s{\\\n}{ }g;
    $text =~ s{/\*.*?\*/|//[^\n]*|("(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')}{defined $1 ? $1 : ' '}gse;
    $text =~ s{^[ \t]*#[^\n]*}{}gm;
    return $text;
}

# The statements at the header's top level, each on one line: declarations
# ending in ';', and the heads of class bodies (whose members are the
# class's own, not the header's).
sub Statements
{
    my ($code) = @_;
    my (@statements, $current);
    my $depth = 0;
    $current = '';
    for my $c (split //, $code) {
        if ($c eq '{') {
            $depth++;
            $current .= '{' if $depth == 1;
            next;
        }
        if ($c eq '}') {
            $depth-- if $depth > 0;
            # A function's body ends its definition; a class body goes on to
            # its ';' (and the names a typedef gives it).
            if ($depth == 0 && $current !~ /^\s*(?:typedef\s+)?(?:struct|class|union|enum)\b/) {
                push(@statements, $current . '}');
                $current = '';
            }
            next;
        }
        next if $depth > 0;
        if ($c eq ';') {
            push(@statements, $current);
            $current = '';
            next;
        }
        $current .= $c;
    }
    s/\s+/ /g, s/^ | $//g for @statements;
    return @statements;
}

# The functions a header declares at its top level: name => declaration
# (without its default arguments, which a redeclaration may not repeat).
sub Functions
{
    my ($text) = @_;
    my %functions;
    for my $s (Statements(Code($text))) {
        next if $s =~ /^(?:typedef|struct|class|union|enum|using|namespace|template|static_assert|extern "C")\b/;
        next if $s =~ /[{}]/;
        next unless $s =~ /^(.*?\b([A-Za-z_]\w*)\s*)\((.*)\)\s*(?:noexcept)?$/;
        my ($head, $name, $params) = ($1, $2, $3);
        next if $head =~ /[()=]/;
        1 while $params =~ s/\s*=\s*(?:[^,()]|\([^()]*\))+//;
        $functions{$name} = "$head($params)";
    }
    return %functions;
}

# The names a header declares: its classes, and its top-level functions and
# variables.
sub Names
{
    my ($text, $classes, $free) = @_;
    my $code = Code($text);
    while ($code =~ /\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\s*(?:final\s*)?[:{]/g) {
        $classes->{$1} = 1;
    }
    while ($code =~ /\}\s*([A-Za-z_]\w*)\s*[,;]/g) {
        $classes->{$1} = 1;  # typedef struct { ... } NAME;
    }
    my %functions = Functions($text);
    $free->{$_} = 1 for keys %functions;
    for my $s (Statements($code)) {
        $free->{$1} = 1 if $s =~ /^extern\b[^(]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?$/;
    }
}

sub Run
{
    my @argv = @_;
    my $out = qx{@{[join(' ', map { "'$_'" } @argv)]}};
    die "$argv[0] failed: @argv\n" if $? != 0;
    return $out;
}

# The outermost name of a demangled symbol: "CNimbo" of
# "CNimbo::Run(unsigned int)" and of "vtable for CNimbo", "Sleep" of
# "Sleep(unsigned int)".
sub Outer
{
    my ($name) = @_;
    $name =~ s/^(?:vtable|typeinfo|typeinfo name|VTT|construction vtable|guard variable|non-virtual thunk|virtual thunk|covariant return thunk) (?:for|to) //;
    $name =~ s/\(.*//s;
    $name =~ s/\[abi:\w+\]//g;
    1 while $name =~ s/<[^<>]*>//;
    my $bScoped = $name =~ s/::.*//s;
    return ($name, $bScoped);
}

sub Archive
{
    my %opt = (layer => [], public => []);
    my $key;
    for my $arg (@_) {
        if ($arg =~ /^--(\w+)$/) {
            $key = $1;
        } elsif ($key eq 'layer' || $key eq 'public') {
            push(@{$opt{$key}}, $arg);
        } else {
            $opt{$key} = $arg;
        }
    }
    my (%classes, %free, %layer);
    for my $h (@{$opt{layer}}, @{$opt{public}}) {
        Names(ReadFile($h), \%classes, \%free);
    }
    for my $h (@{$opt{layer}}) {
        my %functions = Functions(ReadFile($h));
        $layer{$_} = 1 for keys %functions;
    }
    my %libc;
    for (split /\n/, Run($opt{nm}, '-D', '--defined-only', $opt{libc})) {
        $libc{$1} = 1 if /^\S*\s+[A-Za-z]\s+(\S+?)(?:@.*)?$/;
    }

    my $dir = $opt{work};
    mkdir($dir);
    my $object = "$dir/NimboLib.o";
    unlink($object);
    Run($opt{ld}, '-r', '-o', $object, '--whole-archive', $opt{in});

    # Each defined global symbol, mangled and demangled, in the same order.
    my @mangled = grep { /\S/ } split /\n/, Run($opt{nm}, '-g', '--defined-only', '--no-sort', $object);
    my @demangled = grep { /\S/ } split /\n/, Run($opt{nm}, '-g', '--defined-only', '--no-sort', '-C', $object);
    die "nm gave two lists of different lengths\n" if @mangled != @demangled;
    my (@keep, @rename, %renamed);
    for my $i (0 .. $#mangled) {
        my ($type, $symbol) = $mangled[$i] =~ /^\S*\s+(\S)\s+(\S+)$/ or die "nm: $mangled[$i]\n";
        my ($demangled) = $demangled[$i] =~ /^\S*\s+\S\s+(.+)$/;
        my ($outer, $bScoped) = Outer($demangled);
        if ($type =~ /^[WVu]$/) {
            push(@keep, $symbol);  # vague linkage: any object may define it
        } elsif ($classes{$outer} || (!$bScoped && $free{$outer})) {
            push(@keep, $symbol);
            if (!$bScoped && $layer{$outer} && $symbol =~ /^_Z/) {
                die "the layer's $outer is overloaded: it cannot have one name of its own\n"
                    if $renamed{$outer}++;
                push(@rename, "$symbol $PREFIX$outer");
            }
        } elsif ($symbol !~ /^_Z/ && $libc{$symbol}) {
            push(@keep, $symbol);  # replaces the C library's for the process
        }
    }
    WriteFile("$dir/keep.txt", join('', map { "$_\n" } @keep));
    WriteFile("$dir/rename.txt", join('', map { "$_\n" } @rename));
    Run($opt{objcopy}, "--keep-global-symbols=$dir/keep.txt", $object);
    Run($opt{objcopy}, "--redefine-syms=$dir/rename.txt", $object);
    unlink("$opt{out}.tmp");
    Run($opt{ar}, 'rcD', "$opt{out}.tmp", $object, defined $opt{beside} ? ($opt{beside}) : ());
    rename("$opt{out}.tmp", $opt{out}) or die "$opt{out}: $!\n";
}

sub Header
{
    my ($in, $out) = @_;
    my $text = ReadFile($in);
    my %functions = Functions($text);
    my $labels = '';
    for my $name (sort keys %functions) {
        $labels .= "$functions{$name} __asm__(\"$PREFIX$name\");\n";
    }
    if ($labels ne '') {
        $labels = "\n// NimboLib holds these functions under names of its own, so that a host's\n"
                . "// own functions of the Win32 names (or another Win32 layer) never meet\n"
                . "// them; code that includes this header calls them by the Win32 names.\n"
                . $labels;
        $text =~ s/(\n#endif[^\n]*\n?)\s*\z/\n$labels$1/ or die "$in: no #endif at its end\n";
    }
    WriteFile($out, $text);
}

my $mode = shift(@ARGV) // '';
if ($mode eq 'header' && @ARGV == 2) {
    Header(@ARGV);
} elsif ($mode eq 'archive') {
    Archive(@ARGV);
} else {
    die "usage: seal.pl header IN OUT | seal.pl archive --in LIB --out LIB ...\n";
}
