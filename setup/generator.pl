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
# Files without a directory come from the current directory: messages.h,
# template.cpp, NimboLib.lib, NimboLib-d.lib, Nimbo.h and Redirect.h.
# What the generator prints is its progress; a death stops the run where it
# is, leaving the files already written as they are.

use strict;
our ($project_path, $output_path, $nimbo_dir, $MinGW_dir);

my $mynimboh = "MyNimbo.h";
my $mynimbocpp = "MyNimbo.cpp";
my $messages_file = "messages.h";
my $exported_function = "ProcessMessage";

# Nimbo_Init copies both directories into buffers of MAX_PATH characters.
my $max_dir = 259;

# Byte-for-byte copy of a file.
sub copy_file
{
    my ($source, $destination) = @_;
    open(my $src, "<", $source) or die "$!";
    binmode $src;
    open(my $dst, ">", $destination) or die "$!";
    binmode $dst;
    local $/;
    my $bytes = <$src>;
    print $dst $bytes if defined $bytes;
    close $dst;
    close $src;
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

# The name a wrapper forwards for one parameter: its last identifier, after any
# array bounds. Undefined when the parameter has no name.
sub parameter_name
{
    my ($parameter) = @_;
    # Words that end a type, never a name: "unsigned long" and "const char*"
    # are parameters without a name.
    my %type_word = map { $_ => 1 } qw(
        void bool char wchar_t char8_t char16_t char32_t short int long signed
        unsigned float double auto const volatile struct class union enum
        typename register);
    $parameter =~ s/\s+\z//;
    $parameter =~ s/(?:\s*\[[^\]]*\])+\z//;
    return undef unless $parameter =~ /\A(.*?)([A-Za-z_]\w*)\z/s;
    my ($type, $name) = ($1, $2);
    return undef if $type !~ /\S/ || $type =~ /::\s*\z/ || $type_word{$name};
    return $name;
}

# The inputs. A missing MinGW directory is only reported: Nimbo_Init then
# copies an empty one.
die "Project path not defined.\n" unless $project_path;
die "Output path not defined.\n" unless $output_path;
print "MinGW directory not defined.\n" unless $MinGW_dir;

# Both directories must fit Nimbo_Init's buffers; refused before any file is
# touched, so no generated code can overflow them.
die "Script directory too long: " . length($nimbo_dir) . " characters, at most $max_dir fit.\n"
    if length($nimbo_dir) > $max_dir;
die "MinGW directory too long: " . length($MinGW_dir) . " characters, at most $max_dir fit.\n"
    if length($MinGW_dir) > $max_dir;

# The glue files are emptied before the natives header is read.
print "opening '$project_path/$mynimbocpp'\n";
open(my $mynimbocpp_fh, ">", "$project_path/$mynimbocpp") or die "$!";
print "opening '$project_path/$mynimboh'\n";
open(my $mynimboh_fh, ">", "$project_path/$mynimboh") or die "$!";
print "opening '$project_path/nimbo.natives.h'\n";
open(my $natives_fh, "<", "$project_path/nimbo.natives.h") or die "$!";

# The natives header, line by line; each declaration adds one entry to each
# piece of generated text.
print "parsing '$project_path/nimbo.natives.h'\n";
my $typedefs = "";
my $funcstruct = "typedef struct\n{\n";
my $registerfuncfill = "";
my $protos = "";
my %bodies;
my %returns_void;
my $num = 0;
while (my $line = <$natives_fh>)
{
    next if $line =~ /\A\s*Z/;
    $line =~ s://.*\Z::;

    my $proto = $line;
    $proto =~ s/NIMBO_NATIVE//;
    $proto =~ s/NIMBO_NATIVE_CALL//;
    next unless $proto =~ /(\S+)(\(.*\))/;
    my $oname = $1;
    my $params = $2;

    $protos .= $line;
    $proto =~ s/\A\s+//;
    my $key = $proto;

    my $cleanproto = $proto;
    $cleanproto =~ s/(\w+)(\(.*\)).*\s*\Z//;
    my $name = ucfirst($oname);

    (my $result = $cleanproto) =~ s/\A\s+|\s+\z//g;
    die "Native '$oname' returns a reference, which its wrapper cannot give while no natives are registered.\n"
        if $result =~ /&\z/;

    $typedefs .= "typedef NIMBO_NATIVE $cleanproto (NIMBO_NATIVE_CALL* lpfn$name)$params;\n";
    $registerfuncfill .= "\tnatives.fn$name = $oname;\n";
    $funcstruct .= "\tlpfn$name fn$name;\n";

    # Each parameter is forwarded by its name; "()" and "(void)" forward none.
    my $inner = substr($params, 1, length($params) - 2);
    $inner =~ s/\A\s+|\s+\z//g;
    my @args;
    if ($inner ne "" && $inner ne "void")
    {
        foreach my $parameter (split(/\s*\,\s*/, $inner))
        {
            my $argument = parameter_name($parameter);
            die "Native '$oname': parameter '$parameter' has no name to forward; name every parameter.\n"
                unless defined $argument;
            push @args, $argument;
        }
    }
    $bodies{$key} = "natives.fn$name(" . join(", ", @args) . ")";
    $returns_void{$key} = ($result eq "void");
    $num++;
}
$funcstruct .= "} NATIVES;\n";
close $natives_fh;

# Only the first paragraph of messages.h is taken: comments and messages
# that a host keeps below it stay out of the generated headers.
print "done. $num natives found.\n";
print "reading '$messages_file'\n";
open(my $messages_fh, "<", $messages_file) or die "$!";
my $messages;
{
    local $/ = "";
    $messages = <$messages_fh>;
}
close $messages_fh;
$messages = "" unless defined $messages;

# The host glue, up to the natives table's declarations.
my $gmt = gmtime;
print "writing '$project_path/$mynimbocpp'\n";
print "writing '$project_path/$mynimboh'\n";

print $mynimboh_fh "// File generated by NimboSetup on $gmt\n",
    "\n",
    "#include \"Nimbo.h\" // CNimbo class\n",
    "\n",
    $messages, "\n",
    "\n",
    "#define NIMBO_NATIVE\n",
    "#define NIMBO_NATIVE_CALL __stdcall\n",
    "\n",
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
print "closing '$project_path/$mynimbocpp'\n";
print "closing '$project_path/$mynimboh'\n";

# The script header.
my $script_path = "$output_path/$script_dir";
print "opening '$script_path/nimbo.h'\n";
print "writing '$script_path/nimbo.h'\n";
open(my $nimboh_fh, ">", "$script_path/nimbo.h") or die "$!";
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
print "closing '$script_path/nimbo.h'\n";
close $nimboh_fh;

# The export definitions: the plain name the engine looks up, mapped onto
# the compiler's name of ProcessMessage(UINT, WPARAM, LPARAM).
print "writing DEF file '$script_path/nimbo.def'\n";
open(my $nimbodef_fh, ">", "$script_path/nimbo.def") or die "$!";
print $nimbodef_fh "EXPORTS\n",
    "$exported_function = _Z14ProcessMessagejml\n",
    "_Z14ProcessMessagejml";
close $nimbodef_fh;

# The starting script and the engine's files.
print "copying template script to '$script_path/template.cpp'\n";
copy_file("template.cpp", "$script_path/template.cpp");
print "copying NimboLib.lib to '$project_path/NimboLib.lib'\n";
copy_file("NimboLib.lib", "$project_path/NimboLib.lib");
print "copying NimboLib-d.lib to '$project_path/NimboLib-d.lib'\n";
copy_file("NimboLib-d.lib", "$project_path/NimboLib-d.lib");
print "copying CNimbo class header to '$project_path/Nimbo.h'\n";
copy_file("Nimbo.h", "$project_path/Nimbo.h");
copy_file("Redirect.h", "$project_path/Redirect.h");

print "\nAll Done!\nDon't forget to add MyNimbo.cpp and MyNimbo.h to your project.\n";
print "If you need to use CNimbo class, include the file MyNimbo.h.\n";
