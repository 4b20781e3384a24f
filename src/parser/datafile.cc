// The handlers of the datafile sections (kWaitDatafile to
// kWaitEndDatafile): "#DATAFILE" and its name, "#FIELDS" and the defined
// fields it holds, optionally "#INDEXES" and its tags (name, unique flag,
// key), "#END DATAFILE". The datafile, each of its fields and each tag are
// recorded as soon as they are read, with positions counted from 1.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/names.h"
#include "parser/parse_util.h"
#include "parser/parser.h"
#include "platform/console.h"

using parser_util::comment_taken;
using parser_util::copy_token;
using parser_util::is_word;
using parser_util::reread_in_state;
using parser_util::upper_case;

namespace {

// The widths of the PCB's dbname, indexname and indexkey members.
constexpr std::size_t kMaxDatafileName = 8;
constexpr std::size_t kMaxTagName = 12;
constexpr std::size_t kMaxKey = 80;

}  // namespace

// Any token other than the two words is passed over with the state unchanged. Both the end of the
// definition section and the end of a datafile lead here, so datafile sections may repeat or be
// absent; the "#END" taken here must be followed by "SCHEMA".
std::int16_t wait_datafile(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_datafile(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  // When this is true for an opened comment, the state has already become kSkipComments and the
  // current one is on the stack. The handler must return at once: setting pcb->state afterwards
  // would undo that. A failed push gives a result of 0, which ends the pass.
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "#DATAFILE")) {
    pcb->state = kWaitDfName;
  } else if (is_word(pcb->token, "#END")) {
    pcb->state = kWaitEndSchema;
  }
  return 1;
}

std::int16_t wait_df_name(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_df_name(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  const std::size_t length = identifier_length(pcb->token);
  if (length != 0 && length <= kMaxDatafileName) {
    pcb->dbline = pcb->line;
    // The name is copied because pcb->token moves on with the next token, while the field and tag
    // handlers still need to say which datafile they record for.
    copy_token(pcb->dbname, sizeof pcb->dbname, pcb->token);
    // dbcnt runs on through the whole pass, from the zero set by init_pcb, while the two counts
    // below restart for each datafile. The second datafile is thus number 2, and its first field
    // is again number 1.
    ++pcb->dbcnt;
    pcb->fcnt = 0;
    pcb->indexcnt = 0;
    if (!write_dfile_dbf(pcb->token, pcb->line, pcb->dbcnt)) {
      con_err("** Unable to write datafile %s at line %ld\n", pcb->token,
              static_cast<long>(pcb->dbline));
      // A result of 0 stops the pass loop with the state short of kWaitOk, so parse_schema fails
      // as well.
      return 0;
    }
    pcb->state = kWaitDfFields;
    return 1;
  }
  con_err(
      "Line %ld, Invalid datafile name (%s)!\nDatafile name is composed of \"_\", digit, and "
      "alpha characters\nThe length of the name must be equal or less than 8.\n",
      static_cast<long>(pcb->line), pcb->token);
  return 0;
}

std::int16_t wait_df_fields(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_df_fields(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "#FIELDS")) {
    pcb->state = kWaitDfField;
    return 1;
  }
  con_err("** Line %ld, Need \"#FIELDS\"\n", static_cast<long>(pcb->line));
  return 0;
}

// The traced entry, found in st_func. With level 3 tracing off, st_quiet leads straight to
// df_field_steps, so work added here would be missed on that path.
std::int16_t wait_df_field(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_df_field(%d, %s)\n", pcb->state, pcb->token);
  return df_field_steps(pcb);
}

// Any token that is not a comment is looked up as a field name, so "#FIELDS" needs at least one
// defined field before a keyword can close the list.
std::int16_t df_field_steps(PARSER_CONTROL_BLOCK* pcb) {
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (const std::size_t length = defined_field_length(pcb->token)) {
    trace_line(4, "==> Field (%s) at Line %ld belongs to datafile (%s)\n", pcb->token,
               static_cast<long>(pcb->line), pcb->dbname);
    ++pcb->fcnt;
    if (!write_df_field(pcb->dbname, pcb->token, length, pcb->line, pcb->fcnt)) {
      con_err("** Unable to write field item %s at line %ld for datafile %s\n", pcb->token,
              static_cast<long>(pcb->line), pcb->dbname);
      return 0;
    }
    pcb->state = kEndFields;
    return 1;
  }
  con_err("** Line %ld, Undefined field name (%s)\n", static_cast<long>(pcb->line), pcb->token);
  return 0;
}

std::int16_t end_fields(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "end_fields(%d, %s)\n", pcb->state, pcb->token);
  return end_fields_steps(pcb);
}

// Runs after each recorded field. Both keywords have to be tested before the token is given back,
// or they would be looked up as field names. For fields A and B, B arrives here, goes to
// kWaitDfField, is recorded as number 2, and the state is kEndFields again.
std::int16_t end_fields_steps(PARSER_CONTROL_BLOCK* pcb) {
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "#INDEXES")) {
    pcb->state = kWaitDfIndexName;
    return 1;
  }
  if (is_word(pcb->token, "#END")) {
    pcb->state = kWaitEndDatafile;
    return 1;
  }
  // The next field name: kWaitDfField reads it again.
  return reread_in_state(pcb, kWaitDfField);
}

std::int16_t wait_df_index_name(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_df_index_name(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  // A name longer than the tag-name member is refused like any other bad
  // name rather than cut.
  if ((verify_identifier(pcb->token) || verify_file_name(pcb->token)) &&
      std::strlen(pcb->token) <= kMaxTagName) {
    // The tag is recorded only when its key arrives, two tokens later, so the name and its line
    // wait in the control block.
    pcb->indexline = pcb->line;
    copy_token(pcb->indexname, sizeof pcb->indexname, pcb->token);
    pcb->state = kWaitDfIndexUnique;
    return 1;
  }
  con_err(
      "Line %ld, Invalid index tag name (%s)\nTag name is compose of \"_\", digit, and alpha "
      "characters.\n",
      static_cast<long>(pcb->line), pcb->token);
  return 0;
}

// Accepts exactly one character, in either case: "y" gives 1, "n" gives 0 and "10" is refused.
// There is no comment check, so a ";" between the tag name and its flag is refused too.
std::int16_t wait_df_index_unique(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_df_index_unique(%d, %s)\n", pcb->state, pcb->token);
  const char c = upper_case(pcb->token[0]);
  // Testing the first byte before the second keeps an empty token from being read past its NUL.
  if (pcb->token[0] != '\0' && pcb->token[1] == '\0') {
    if (c == '1' || c == 'Y' || c == '0' || c == 'N') {
      pcb->indexunique = (c == '1' || c == 'Y') ? 1 : 0;
      pcb->state = kWaitDfIndexKey;
      return 1;
    }
  }
  con_err(
      "Line %ld, Unkown value (%s) for unique field\nUnique field only accepts 1 or Y as "
      "unique,\nand 0 or N as not unique!\n",
      static_cast<long>(pcb->line), pcb->token);
  return 0;
}

// Completes the tag begun by the two handlers before it. With no comment check, a token that
// begins with ";" is taken as the key.
std::int16_t wait_df_index_key(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_df_index_key(%d, %s)\n", pcb->state, pcb->token);
  // Tested before the copy, since copy_token would shorten a long key without a word; 80
  // characters pass and 81 are refused.
  if (std::strlen(pcb->token) > kMaxKey) {
    con_err("Line %ld, Index key (%s) is longer than 80 characters!\n",
            static_cast<long>(pcb->line), pcb->token);
    return 0;
  }
  copy_token(pcb->indexkey, sizeof pcb->indexkey, pcb->token);
  trace_line(4,
             "==> Index for database (%s) ...\n    Line: %ld\n    Name: %s  Unique: %d\n     "
             "Key: %s\n",
             pcb->dbname, static_cast<long>(pcb->indexline), pcb->indexname, pcb->indexunique,
             pcb->indexkey);
  ++pcb->indexcnt;
  if (!write_ifile_field(pcb->dbname, pcb->indexname, static_cast<char>(pcb->indexunique),
                         pcb->indexkey, pcb->line, pcb->indexcnt)) {
    con_err("** Unable to write index tag %s at line %ld for datafile %s\n", pcb->indexname,
            static_cast<long>(pcb->line), pcb->dbname);
    return 0;
  }
  pcb->state = kEndIndexes;
  return 1;
}

// Only "#END" closes the tag list; any other token that is not a comment is tried as a tag name,
// so "#FIELDS" cannot reopen the field list here.
std::int16_t end_indexes(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "end_indexes(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "#END")) {
    pcb->state = kWaitEndDatafile;
    return 1;
  }
  // The next tag name: kWaitDfIndexName reads it again.
  return reread_in_state(pcb, kWaitDfIndexName);
}

// Takes the second word of the closing pair, "#END" having been consumed by end_fields_steps or
// end_indexes. A comment may stand between the two words.
std::int16_t wait_end_datafile(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_end_datafile(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "DATAFILE")) {
    pcb->state = kWaitDatafile;
    return 1;
  }
  con_err("** Line %ld, Need \"#END DATAFILE\"!", static_cast<long>(pcb->line));
  return 0;
}
