// The driver of a parser pass: the state table, the pass loop, opening the
// schema file, the comment mechanism, and the handlers of the schema header
// and end (kWaitSchema, kWaitSchemaName, kWaitEndSchema, kWaitOk) and of
// comments (kSkipComments).
//
// A pass reads the schema file as tokens and calls the handler of the
// current state for each one. Pass 1 ends as soon as the schema name is
// accepted; pass 2 reads the whole file and its handlers record every item.
#include "parser/parser.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "dictionary/names.h"
#include "parser/parse_util.h"
#include "platform/console.h"
#include "platform/path.h"

using parser_util::comment_taken;
using parser_util::copy_token;
using parser_util::is_word;

// In the order of ParserState.
FUNC_TYPE st_func[kStateCount] = {
    wait_schema,             // kWaitSchema
    wait_schema_name,        // kWaitSchemaName
    wait_definition,         // kWaitDefinition
    wait_def_field_name,     // kWaitDefFieldName
    wait_def_field_type,     // kWaitDefFieldType
    wait_def_field_width,    // kWaitDefFieldWidth
    wait_def_field_decimal,  // kWaitDefFieldDecimal
    wait_def_field_comment,  // kWaitDefFieldComment
    wait_end_definition,     // kWaitEndDefinition
    wait_datafile,           // kWaitDatafile
    wait_df_name,            // kWaitDfName
    wait_df_fields,          // kWaitDfFields
    wait_df_field,           // kWaitDfField
    end_fields,              // kEndFields
    wait_df_index_name,      // kWaitDfIndexName
    wait_df_index_unique,    // kWaitDfIndexUnique
    wait_df_index_key,       // kWaitDfIndexKey
    end_indexes,             // kEndIndexes
    wait_end_datafile,       // kWaitEndDatafile
    wait_end_schema,         // kWaitEndSchema
    wait_ok,                 // kWaitOk
    skip_comments,           // kSkipComments
};

// In the order of ParserState.
const FUNC_TYPE st_quiet[kStateCount] = {
    wait_schema,              // kWaitSchema
    wait_schema_name,         // kWaitSchemaName
    wait_definition,          // kWaitDefinition
    def_field_name_steps,     // kWaitDefFieldName
    def_field_type_steps,     // kWaitDefFieldType
    def_field_width_steps,    // kWaitDefFieldWidth
    def_field_decimal_steps,  // kWaitDefFieldDecimal
    def_field_comment_steps,  // kWaitDefFieldComment
    wait_end_definition,      // kWaitEndDefinition
    wait_datafile,            // kWaitDatafile
    wait_df_name,             // kWaitDfName
    wait_df_fields,           // kWaitDfFields
    df_field_steps,           // kWaitDfField
    end_fields_steps,         // kEndFields
    wait_df_index_name,       // kWaitDfIndexName
    wait_df_index_unique,     // kWaitDfIndexUnique
    wait_df_index_key,        // kWaitDfIndexKey
    end_indexes,              // kEndIndexes
    wait_end_datafile,        // kWaitEndDatafile
    wait_end_schema,          // kWaitEndSchema
    wait_ok,                  // kWaitOk
    skip_comments,            // kSkipComments
};

namespace {

constexpr std::int16_t kStackCapacity = 128;
// The stack's elements are states, two bytes each.
static_assert(sizeof(ParserState) == sizeof(std::int16_t), "a state is a 16-bit value");
constexpr std::size_t kFileNameSize = 80;
constexpr int kEndOfFile = -4;
// The schema name after "#SCHEMA" (it is kept in GLOBALS::db_file).
constexpr std::size_t kMaxSchemaHeadingName = 8;

// The reader does not own its delimiter set; this one lives for the whole
// process.
const char kDelimiters[] = ";";

// Owns the pass's state stack, so that it is released however the pass is
// left: normally, or by the Control-Break escape thrown from inside a
// console call.
class StackOwner {
 public:
  explicit StackOwner(PARSER_CONTROL_BLOCK* pcb) : pcb_(pcb) {}
  ~StackOwner() {
    delete pcb_->stack;
    pcb_->stack = nullptr;
  }
  StackOwner(const StackOwner&) = delete;
  StackOwner& operator=(const StackOwner&) = delete;

 private:
  PARSER_CONTROL_BLOCK* pcb_;
};

}  // namespace

std::int16_t parse_schema(GLOBALS* g) {
  trace_line(2, "parse_schema(0x%X)\n",
             static_cast<unsigned>(static_cast<unsigned char>(g->parse_cmd)));
  if (g->parse_cmd == 0) return 1;

  PARSER_CONTROL_BLOCK pcb{};
  if (!init_pcb(&pcb)) return 0;
  StackOwner stack_owner(&pcb);
  if (!open_schema(g)) return 0;

  ++g->parse_cnt;
  trace_line(3, "PASS %d through the schema file!\n", g->parse_cnt);

  OLexWToken* lex = g->lex;
  // The pass asks the reader for nothing but tokens, reread_is_plain_steady and unreadt, and
  // writes none of its members (no handler writes the token's text), so it reads with
  // readt_steady. Any result of readt but a token ends the pass's loop; after a successful
  // open_schema that is the end of the file.
  if (!trace_on(3) && g->parse_cmd != 1 && globals.parse_cmd != 1) {
    // The recording pass without trace lines of level 3 has nothing to do between two tokens
    // but read the next and call the state's handler (st_quiet's): no "State" line is due, the
    // checking pass's end is never tested, and no handler leaves a token to be handed over
    // (reread_in_state calls the next state's handler itself under these conditions, which
    // hold for the whole pass: the trace level and the pass to run change only between passes).
    while (lex->readt_steady(&pcb.token, &pcb.line, &pcb.tline) == 0 &&
           st_quiet[pcb.state](&pcb) != 0) {
    }
  } else {
    for (;;) {
      // A token a handler gave to the next state (reread_in_state), when that state's handler
      // did not take it at once (a trace line is due, or the checking pass ends here), is
      // handed over as it stands: read again it would be the same, with the same lines. Those
      // are the lines it was read with, still in pcb.line and pcb.tline: only this loop writes
      // them, and the handler gave the token on as its last step, with nothing read or given
      // back after the reader found it plain.
      if (pcb.reread != 0) {
        pcb.reread = 0;
      } else if (lex->readt_steady(&pcb.token, &pcb.line, &pcb.tline) != 0) {
        break;
      }
      trace_line(3, "State: %d, Line = %ld, Token = %s\n", static_cast<int>(pcb.state),
                 static_cast<long>(pcb.line), pcb.token);
      if (st_func[pcb.state](&pcb) == 0) break;
      if (g->parse_cmd == 1 && globals.db_file[0] != '\0') {
        pcb.state = kWaitOk;
        break;
      }
    }
  }

  // A token still waiting to be handed over (the checking pass ended right
  // after it was given back) goes back to the reader, where unreadt would
  // have left it; it fits, as reread_is_plain found.
  if (pcb.reread != 0) lex->unreadt(pcb.token);

  if (pcb.state == kWaitOk) {
    con_out("PASS %d through the schema file: %s.SCH OK!\n", g->parse_cnt, g->schema_file);
    return 1;
  }
  char* extra = nullptr;
  if (lex->readt(&extra) == kEndOfFile) con_err("** Unexpected EOF!\n");
  return 0;
}

std::int16_t init_pcb(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "init_pcb()\n");
  // Zero-filled, so that no member is ever read before it is written.
  *pcb = PARSER_CONTROL_BLOCK{};
  pcb->token = nullptr;
  pcb->state = kWaitSchema;
  OStack* stack = new (std::nothrow) OStack();
  if (stack == nullptr) return 0;
  if (stack->setup(static_cast<std::int16_t>(sizeof(ParserState)), kStackCapacity) != 0) {
    delete stack;
    return 0;
  }
  pcb->stack = stack;
  pcb->dbcnt = 0;
  return 1;
}

std::int16_t open_schema(GLOBALS* g) {
  delete g->lex;
  g->lex = nullptr;

  char file_name[kFileNameSize];
  int formed = std::snprintf(file_name, sizeof file_name, "%s.SCH", g->schema_file);
  trace_line(3, "open_schema(%s)\n", file_name);
  // The driver refuses names that do not fit; should one get here all the
  // same, the cut name is not the file that was named, so nothing is read.
  if (formed < 0 || static_cast<std::size_t>(formed) >= sizeof file_name) {
    con_err("** OLex Not Initialized!\n");
    return 0;
  }

  // The file is looked up as MS-DOS would, without regard to letter case;
  // the messages keep the name as formed.
  char found[kFileNameSize + 1];
  find_file_nocase(file_name, found, sizeof found);

  g->lex = new (std::nothrow) OLexWToken(found);
  if (g->lex == nullptr) {
    con_err("** Not Enough Memory To Use OLex!\n");
    return 0;
  }
  // The first token is read before the delimiter set is installed: it
  // proves the file readable and is read again, split at any ";", by the
  // pass loop.
  char* token = nullptr;
  if (g->lex->readt(&token) != 0) {
    con_err("** OLex Not Initialized!\n");
    return 0;
  }
  if (g->lex->unreadt(token) != 0) {
    con_err("** OLex UnGet Buffer Not Enough!\n");
    return 0;
  }
  g->lex->use_delim(kDelimiters);
  return 1;
}

std::int16_t comment_symbol(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(4, "comment_symbol(%d, %s)\n", static_cast<int>(pcb->state), pcb->token);
  if (pcb->token[0] != ';') return 0;
  if (pcb->stack->push(&pcb->state) != 0) {
    con_err("** Unable to push state (%d) onto stack!\n", static_cast<int>(pcb->state));
    return -1;
  }
  // The comment covers the rest of the line on which its ";" stands.
  pcb->cmt_start_line = pcb->tline;
  pcb->state = kSkipComments;
  return 1;
}

std::int16_t skip_comments(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(4, "skip_comments(%d, %s)\n", pcb->state, pcb->token);
  // A token belongs to the comment when it began on the comment's line.
  // Judging by where it began, not by the line count after it, keeps a line
  // that ends in ";" or in blanks from swallowing the next line's first
  // token.
  if (pcb->tline <= pcb->cmt_start_line) return 1;

  std::int16_t saved = 0;
  if (pcb->stack->pop(&saved) != 0 || saved < kWaitSchema || saved >= kSkipComments) {
    con_err("** Unable to pop a state!\n");
    return 0;
  }
  pcb->state = static_cast<ParserState>(saved);
  // The token that ended the comment is the restored state's next token; a
  // ";" there opens the next comment.
  return st_func[pcb->state](pcb);
}

std::int16_t wait_schema(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_schema(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "#SCHEMA")) pcb->state = kWaitSchemaName;
  return 1;
}

std::int16_t wait_schema_name(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_schema_name(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  const std::size_t length = identifier_length(pcb->token);
  if (length != 0 && length <= kMaxSchemaHeadingName) {
    copy_token(globals.db_file, sizeof globals.db_file, pcb->token);
    pcb->state = kWaitDefinition;
    return 1;
  }
  con_err("Line %ld, Invalid schema name: %s\n", static_cast<long>(pcb->line), pcb->token);
  con_err(
      "Schema name must be 8 characters long\nand contain only \"_\", and alphanumeric "
      "characters.\n");
  return 0;
}

std::int16_t wait_end_schema(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_end_schema(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "SCHEMA")) {
    pcb->state = kWaitOk;
    return 1;
  }
  con_err("** Line %ld, Need \"#END SCHEMA\"!", static_cast<long>(pcb->line));
  return 0;
}

std::int16_t wait_ok(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_ok(%d, %s)\n", pcb->state, pcb->token);
  return 1;
}
