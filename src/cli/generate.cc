// The manual page and the shell completions, from the command table and the
// options and positionals that each command declared.
#include "cli/generate.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <sstream>

#include "cli/commands.h"

namespace quorvel::cli {
namespace {

using Options = std::vector<const CLI::Option*>;

// An option declared with both a dashed and a positional name passes this filter and the one in
// Positionals, so it would appear in both lists. The pointers belong to the app, which must
// outlive the list.
Options Named(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->nonpositional(); });
}

// A command's own options, without the --help that every one has.
Options CommandOptions(const CLI::App& sub) {
  // The help option is recognised by pointer, so it is left out whatever its spelling. A command
  // without one gives null here, which equals no option, and nothing is dropped.
  const CLI::Option* help = sub.get_help_ptr();
  return sub.get_options(
      [help](const CLI::Option* o) { return o->nonpositional() && o != help; });
}

// The order is that of declaration. The usage line prints it as is, and both completion scripts
// find the argument under the cursor by its place in it.
Options Positionals(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

// The maximum is tested, not the minimum: an option with an optional value, such as --device
// [SOCKET], has a minimum of 0 too but is no flag.
bool IsFlag(const CLI::Option* o) { return o->get_expected_max() == 0; }

// CLI11 stands for "no upper limit" with this constant, so a positional that takes a fixed number
// of values, say two, does not count as repeating.
bool Repeats(const CLI::Option* o) {
  return o->get_items_expected_max() >= CLI::detail::expected_max_vector_size;
}

std::string PositionalName(const CLI::Option* o) { return o->get_name(true, false); }

// Every spelling of an option: "-a", "--all".
std::vector<std::string> Spellings(const CLI::Option* o) {
  // CLI11 keeps the names without their dashes, so these are put back here. Short names come
  // first, which gives the order "-a, --all" in the manual.
  std::vector<std::string> names;
  for (const std::string& s : o->get_snames()) names.push_back("-" + s);
  for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
  return names;
}

// ---- the manual page --------------------------------------------------------

// Text as roff shows it literally: backslashes and hyphens escaped, and no
// line that starts with a control character.
std::string Roff(const std::string& text) {
  std::string out;
  // True from the start, because callers put such text at the beginning of an output line, where a
  // leading dot would be read as a roff request.
  bool lineStart = true;
  for (char c : text) {
    // \& prints nothing but takes the first column, so ".profile" goes out as "\&.profile" and
    // stays text. The test comes before the character is added, and lineStart is renewed after it,
    // so lines inside the text are covered too.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// The text is escaped before the font codes go round it. Passing the result through Roff again
// would turn \fB into \efB, which prints as letters instead of switching the font.
std::string Bold(const std::string& text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(const std::string& text) { return "\\fI" + Roff(text) + "\\fR"; }

// "-a, --all" or "--device [SOCKET]", in roff.
std::string OptionTerm(const CLI::Option* o) {
  // For -a and --all this builds "\fB\-a\fR, \fB\-\-all\fR". The commas and the brackets below are
  // added outside the font codes, so they print in the plain font.
  std::string term;
  for (const std::string& name : Spellings(o)) term += (term.empty() ? "" : ", ") + Bold(name);
  if (IsFlag(o)) return term;
  const std::string value = Italic(o->get_type_name());
  return term + " " + (o->get_expected_min() == 0 ? "[" + value + "]" : value);
}

std::string PositionalUsage(const CLI::Option* o) {
  // The dots go inside the brackets: an optional, repeating PATH reads "[PATH...]", a required one
  // "PATH...".
  std::string word = Italic(PositionalName(o)) + (Repeats(o) ? "..." : "");
  return o->get_required() ? word : "[" + word + "]";
}

void ManOptions(std::ostream& out, const Options& options) {
  for (const CLI::Option* o : options) {
    // .TP takes the next line as the hanging term and what follows as its body, so the term has to
    // stay on one line of its own.
    out << ".TP\n" << OptionTerm(o) << "\n" << Roff(o->get_description()) << "\n";
  }
}

// Plain text, one element for each paragraph: Man passes it through Roff, so no roff codes belong
// here. The literals within a paragraph are joined by the compiler, and only a comma starts a new
// one.
constexpr const char* kDescription[] = {
    "quorvel uses volumes from a shell or a script: folders that hold a private file store, "
    "with DOS file semantics (drive letters, names without case, DOS attributes and one extra "
    "attribute bit per name, a recycle folder DELETED).",
    "By default it reaches volumes through the user's device server, quorveld(1), so that any "
    "number of programs can use one volume at the same time. When no server answers at the "
    "usual socket, it starts one (the quorveld beside quorvel, else the one on PATH) in a "
    "session of its own, which exits a minute after its last client has gone; with the "
    "systemd user units enabled, socket activation starts it instead. --device names a server "
    "and starts none; --local works in the tool's own process, which then holds each volume "
    "it uses. Every mount through a server is checked to find the store file that the tool "
    "finds in the folder: a server that maps drives otherwise is refused (DRIVE_MAP_DIFFERS).",
    "FOLDER is a Linux path, or a host path (C:\\VOLS\\A), taken as spelled; every command "
    "but create needs a volume there. Paths inside a volume take \"/\" or \"\\\" and any "
    "letter case.",
    "Each error is one line on stderr: the problem, then the error's name and number, then "
    "what to do, as in \"quorvel: cat a.txt: the file does not exist (ERROR_FILE_NOT_FOUND, "
    "2)\". With --json, stdout carries one JSON document per command, and an error is "
    "{\"error\": {\"command\", \"path\", \"number\", \"name\", \"message\", \"hint\"}}.",
};

// Unlike kDescription, this and the two texts below are ready-made roff that Man writes unchanged.
// Each must end in a newline, since the .SH that Man writes next is a request only at the start of
// a line.
constexpr char kEnvironment[] =
    ".TP\n\\fBQUORVEL_DRIVES\\fR\n"
    "More drive letters, as LETTER=DIRECTORY entries separated by \";\" "
    "(\"C=/srv/quorvel;D=/mnt/data\"); Z: is / unless it is given. A server started with "
    "another map is refused.\n"
    ".TP\n\\fBXDG_RUNTIME_DIR\\fR\n"
    "The folder of the usual socket, $XDG_RUNTIME_DIR/quorvel/device.sock, and of the log of "
    "a server that the tool starts. Without it, /run/user/UID/quorvel/device.sock when that "
    "folder is the user's, else /tmp/quorvel-UID/device.sock.\n";

constexpr char kExitStatus[] =
    ".TP\n0\nSuccess.\n"
    ".TP\n1\nAn operation failed, or the output could not be written; check: the store is "
    "damaged.\n"
    ".TP\n2\nA usage error.\n"
    ".TP\n3\ncheck: the store cannot be read.\n"
    ".TP\n130\nStopped by Ctrl-C or SIGTERM.\n";

constexpr char kFiles[] =
    ".TP\n\\fI$XDG_RUNTIME_DIR/quorvel/device.sock\\fR\n"
    "The usual socket of the device server.\n"
    ".TP\n\\fI$XDG_RUNTIME_DIR/quorvel/quorveld.log\\fR\n"
    "The log of a device server that the tool started.\n"
    ".TP\n\\fIFOLDER/$xattr\\fR\n"
    "A volume's attribute store; a folder without one is no volume.\n"
    ".TP\n\\fIFOLDER/DELETED\\fR\n"
    "A volume's recycle folder.\n";

void Man(std::ostream& out, const CLI::App& app, const std::vector<CommandText>& commands) {
  // The NAME line uses what follows the first ": " of the app's description, so that description
  // has to keep the form "name: text". The + 2 steps over the colon and the space.
  out << ".TH QUORVEL 1 \"\" \"quorvel " << QUORVEL_VERSION_TEXT << "\" \"User Commands\"\n"
      << ".SH NAME\nquorvel \\- " << Roff(app.get_description().substr(app.get_description().find(": ") + 2)) << "\n"
      << ".SH SYNOPSIS\n.B quorvel\n[" << Bold("--local") << " | " << Bold("--device") << " ["
      << Italic("SOCKET") << "]] [" << Bold("--json") << "] " << Italic("COMMAND") << " "
      << Italic("ARGS") << "\n"
      << ".SH DESCRIPTION\n";
  for (const char* paragraph : kDescription) {
    // The loop variable is a copy of the array's own pointer, so comparing pointers is enough to
    // find the first paragraph. It needs no .PP, as the section heading already starts one.
    out << (paragraph == kDescription[0] ? "" : ".PP\n") << Roff(paragraph) << "\n";
  }
  out << ".SH COMMANDS\n";
  for (const CommandText& c : commands) {
    out << ".SS " << c.name << "\n" << Bold(std::string("quorvel ") + c.name);
    if (!CommandOptions(*c.sub).empty()) out << " [" << Italic("OPTIONS") << "]";
    for (const CLI::Option* o : Positionals(*c.sub)) out << " " << PositionalUsage(o);
    // The full stop is added here, so a summary in the command table is written without one. Notes
    // are printed as they stand.
    out << "\n.PP\n" << Roff(c.summary) << ".\n";
    if (!c.notes.empty()) out << ".PP\n" << Roff(c.notes) << "\n";
    ManOptions(out, CommandOptions(*c.sub));
    // .nf keeps the line breaks of an example, which roff would otherwise fill into a paragraph;
    // .fi and .RE put filling and indent back for the next command.
    out << ".PP\nExample:\n.RS\n.nf\n" << Roff(c.example) << "\n.fi\n.RE\n";
  }
  out << ".SH OPTIONS\n";
  ManOptions(out, Named(app));
  out << ".SH ENVIRONMENT\n" << kEnvironment << ".SH EXIT STATUS\n" << kExitStatus
      << ".SH FILES\n" << kFiles << ".SH SEE ALSO\nquorveld(1)\n";
}

// ---- bash ---------------------------------------------------------------------

std::string Words(const Options& options) {
  std::string words;
  for (const CLI::Option* o : options) {
    for (const std::string& name : Spellings(o)) words += (words.empty() ? "" : " ") + name;
  }
  return words;
}

void Bash(std::ostream& out, const CLI::App& app, const std::vector<CommandText>& commands) {
  std::string names;
  for (const CommandText& c : commands) names += (names.empty() ? "" : " ") + std::string(c.name);
  // The script's loop looks only at words before the cursor. The first one without a dash is the
  // command, and n counts such words after it, so it is the index of the positional being typed.
  // The value of --device is optional, so the next word is skipped as its value only when it
  // starts with /, . or ~; in "quorvel --device get", get is still the command. Option names are
  // pasted in single quotes, while $global is expanded when the completion runs.
  out << "# bash completion for quorvel, written by `quorvel --generate bash`.\n"
         "_quorvel() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} command= word i n=0\n"
         "  local global='" << Words(Named(app)) << "'\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    if [[ -z $command ]]; then\n"
         "      case $word in\n"
         "        --device) [[ ${COMP_WORDS[i+1]} == [/.~]* ]] && ((i++)) ;;\n"
         "        -*) ;;\n"
         "        *) command=$word ;;\n"
         "      esac\n"
         "    elif [[ $word != -* ]]; then\n"
         "      ((n++))\n"
         "    fi\n"
         "  done\n"
         "  local options positionals\n"
         "  case $command in\n"
         "    '') COMPREPLY=($(compgen -W \"" << names << " $global\" -- \"$cur\")); return ;;\n";
  for (const CommandText& c : commands) {
    std::string positionals;
    // Only the names are passed on, in order; the script splits them into an array and chooses
    // what to complete by name.
    for (const CLI::Option* o : Positionals(*c.sub)) {
      positionals += (positionals.empty() ? "" : " ") + PositionalName(o);
    }
    out << "    " << c.name << ") options='" << Words(CommandOptions(*c.sub)) << "' positionals='"
        << positionals << "' ;;\n";
  }
  // With the names "FOLDER PATH" and n = 2, names[2] is empty and the last name, PATH, is used,
  // which serves positionals that repeat. Names outside the case offer nothing, so a new
  // positional for a local path needs a name that fits one of these patterns, and the same one in
  // Zsh.
  out << "    *) return ;;\n"
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options $global\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local -a names=($positionals)\n"
         "  ((${#names[@]})) || return\n"
         "  local name=${names[n]:-${names[${#names[@]}-1]}}\n"
         "  case $name in\n"
         "    FOLDER | MOUNTPOINT) COMPREPLY=($(compgen -d -- \"$cur\")) ;;\n"
         "    LOCAL*) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
         "  esac\n"
         "}\n"
         "complete -o filenames -F _quorvel quorvel\n";
}

// ---- zsh ----------------------------------------------------------------------

// Text inside a single-quoted zsh word, and inside the [...] of a spec.
std::string ZshQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted word cannot hold a quote, so the word is closed, an escaped quote added
      // and the word opened again: "it's" becomes it'\''s.
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':') {
      // These characters divide the parts of a spec: "mode: [a]" becomes "mode\: \[a\]", and the
      // description does not end early.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// One _arguments spec per spelling of each option, on lines of their own.
void ZshSpecs(std::ostream& out, const Options& options, const std::string& indent) {
  for (const CLI::Option* o : options) {
    const std::string type = ZshQuoted(o->get_type_name());
    // A flag gets no value part. Two colons mark an optional value, completed as a file name; one
    // colon marks a required value, whose blank action shows the type but offers no matches.
    const std::string value = IsFlag(o)                    ? ""
                              : o->get_expected_min() == 0 ? "::" + type + ":_files"
                                                           : ":" + type + ": ";
    for (const std::string& name : Spellings(o)) {
      // The line continuation comes before the spec, not after it, so the list may be empty or be
      // followed by another list. The caller must have left its _arguments line open, and ends it
      // itself.
      out << " \\\n" << indent << "'" << name << "[" << ZshQuoted(o->get_description()) << "]"
          << value << "'";
    }
  }
}

void Zsh(std::ostream& out, const CLI::App& app, const std::vector<CommandText>& commands) {
  out << "#compdef quorvel\n"
         "# zsh completion for quorvel, written by `quorvel --generate zsh`.\n"
         "_quorvel() {\n"
         "  local curcontext=$curcontext state line\n"
         "  local -a commands=(\n";
  for (const CommandText& c : commands) {
    out << "    '" << c.name << ":" << ZshQuoted(c.summary) << "'\n";
  }
  out << "  )\n  _arguments -C";
  ZshSpecs(out, Named(app), "    ");
  // The first plain word sets the state to command, the rest set it to argument. The *:: form
  // narrows $words to the remaining words, so $words[1] is the command in the inner case. -C above
  // lets _arguments change curcontext, hence the local copy.
  out << " \\\n    ': :->command' \\\n    '*:: :->argument'\n"
         "  case $state in\n"
         "    command) _describe -t commands 'quorvel command' commands ;;\n"
         "    argument)\n"
         "      case $words[1] in\n";
  for (const CommandText& c : commands) {
    out << "        " << c.name << ")\n          _arguments";
    ZshSpecs(out, CommandOptions(*c.sub), "            ");
    // The inner _arguments call knows nothing of the outer one's specs, so the general options are
    // given again to be offered after a command as well.
    ZshSpecs(out, Named(app), "            ");
    int index = 0;
    for (const CLI::Option* o : Positionals(*c.sub)) {
      const std::string name = PositionalName(o);
      const std::string action = name == "FOLDER" || name == "MOUNTPOINT" ? "_files -/"
                                 : name.rfind("LOCAL", 0) == 0          ? "_files"
                                                                        : " ";
      // The index grows only for positionals that do not repeat, as the other branch is not
      // evaluated. FOLDER followed by a repeating PATH gives '1:FOLDER:_files -/' and '*:PATH: '.
      out << " \\\n            '" << (Repeats(o) ? "*" : std::to_string(++index)) << ":" << name << ":"
          << action << "'";
    }
    out << " ;;\n";
  }
  // zsh loads a #compdef file as the body of the function on first use, so the last line calls the
  // function just defined; without it the first completion would offer nothing.
  out << "      esac ;;\n"
         "  esac\n"
         "}\n"
         "_quorvel \"$@\"\n";
}

}  // namespace

int Generate(const std::string& kind, const std::string& file, const CLI::App& app,
             const std::vector<CommandText>& commands) {
  // The text is built in memory first, so an unknown kind returns before the file is opened and an
  // existing file keeps its contents.
  std::ostringstream text;
  if (kind == "man") {
    Man(text, app, commands);
  } else if (kind == "bash") {
    Bash(text, app, commands);
  } else if (kind == "zsh") {
    Zsh(text, app, commands);
  } else {
    std::fprintf(stderr, "quorvel: --generate takes man, bash or zsh, not %s\n", kind.c_str());
    return kExitUsage;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text.str();
  // Closing flushes what is still buffered, so the test comes after it: a full disk may show only
  // now. A failed open also leaves the stream in error, and is reported by the same test.
  out.close();
  if (!out) {
    std::fprintf(stderr, "quorvel: --generate: cannot write %s\n", file.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace quorvel::cli
