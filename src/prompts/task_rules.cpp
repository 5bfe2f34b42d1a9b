// prompts/task_rules.cpp — the three task-rule blocks (JSON, TEXT, HTML). The run's output format
// picks one; it goes into the prefix the sleuth and the skeptic share. The HTML block defines the
// task-card markup that task extraction, link repair and verification read back.
#include "prompts/prompts.h"

namespace prompts {

// The first five rules are common to all three blocks; each block is spelled out in full so that
// it reads exactly as the model sees it.
const std::string_view JSON_TASK_RULES = R"TXT(CRITICAL RULES FOR TASKS:
1. ONE HYPOTHESIS = EXACTLY ONE TASK. Every hypothesis id carries exactly one task. Each further search (another place, another repository, a fallback, a FAN angle) becomes a new hypothesis with the next free id. Write as many hypotheses as the investigation needs.
2. ONE TASK = ONE SEARCH. One record set, one locality, one repository per task. A goal that joins places or repositories with "and" is rejected. A search across several places or repositories becomes one hypothesis per place and repository, ordered most promising, cheapest and most accessible first.
   DON'T-DEAD-END: when the same record may be held by several repositories, follow the primary-repository hypothesis with at least one alternate-repository hypothesis under its own id. The steps never leave the task's repository.
3. Take links only from the "Verified Database URLs" reference table, or use a well-known site's home or search page. Never guess a FamilySearch collection number ("/search/collection/NNNNNNN"), an Ancestry database number or any other numeric deep link.
4. The last step says what a null result means and names the follow-on hypothesis or alternate repository, by its HYP id where possible.
5. Write every repository and record-type name out in full, expanding any abbreviation at its first use, as in "Library and Archives Canada (LAC)" or "General Register Office (GRO)". No bare acronyms.
6. Order the tasks all "High" first, then "Medium", then "Low".
7. Make each task concrete enough to perform without guessing: the repository or record set, the person, the place from the timeline, and the year or year range. Bracketed example tokens are always replaced by the case's own values.
8. When the case needs that many checks, write 8, 12 or 20 hypotheses.
9. Every task object has exactly these keys:
   - "task": the detailed action;
   - "location": the repository or digital archive;
   - "url": a link from the reference table (blank only when none exists);
   - "steps": an ordered array of short step strings, all inside the one repository;
   - "expected_outcome": the evidence sought and why it matters;
   - "priority": "High", "Medium" or "Low".
10. Output strictly valid JSON arrays inside the text, not wrapped in code fences. No emojis or special symbols.
Example of one task array:
[{"task": "Search the 1865 Norwegian census for Ole Hansen, born about 1841, in Drammen", "location": "Digitalarkivet (National Archives of Norway)", "url": "https://www.digitalarkivet.no/", "steps": ["Open the census search", "Enter the name Ole Hansen and birth year 1841 plus or minus 3", "Limit to Drammen", "A null result rules out Drammen for 1865; continue with HYP-004"], "expected_outcome": "A household listing naming Ole's parents and birthplace", "priority": "High"}])TXT";

// Rules 1 to 5 match the JSON block's word for word, so an edit to one of them has to be made in
// all three blocks. From rule 6 on, this block asks for a Markdown bulleted checklist instead of
// JSON. Each bullet needs a link whose text is only the repository or site name, or the sentence
// "No direct web link available." for a purely physical repository. Each bullet also needs a
// numbered "Steps:" list beneath it. Unlike the other two blocks, it has no worked example and no
// rule on priority order or hypothesis count.
const std::string_view TEXT_TASK_RULES = R"TXT(CRITICAL RULES FOR TASKS:
1. ONE HYPOTHESIS = EXACTLY ONE TASK. Every hypothesis id carries exactly one task. Each further search (another place, another repository, a fallback, a FAN angle) becomes a new hypothesis with the next free id. Write as many hypotheses as the investigation needs.
2. ONE TASK = ONE SEARCH. One record set, one locality, one repository per task. A goal that joins places or repositories with "and" is rejected. A search across several places or repositories becomes one hypothesis per place and repository, ordered most promising, cheapest and most accessible first.
   DON'T-DEAD-END: when the same record may be held by several repositories, follow the primary-repository hypothesis with at least one alternate-repository hypothesis under its own id. The steps never leave the task's repository.
3. Take links only from the "Verified Database URLs" reference table, or use a well-known site's home or search page. Never guess a FamilySearch collection number ("/search/collection/NNNNNNN"), an Ancestry database number or any other numeric deep link.
4. The last step says what a null result means and names the follow-on hypothesis or alternate repository, by its HYP id where possible.
5. Write every repository and record-type name out in full, expanding any abbreviation at its first use, as in "Library and Archives Canada (LAC)" or "General Register Office (GRO)". No bare acronyms.
6. Write the tasks as a detailed Markdown bulleted checklist, never as JSON.
7. Every bullet carries at least one Markdown link whose text is only the repository or site name, for example [FamilySearch](https://www.familysearch.org/). If the repository is purely physical, the bullet says "No direct web link available."
8. Each bullet names the record set, the people, the place and the years, and the evidence to be found.
9. Under each bullet, give a numbered "Steps:" list.)TXT";

// Rules 1 and 2 here say "task card" and "card" where the other blocks say "task", so the shared
// rules are not byte-identical across blocks. The example is the reference markup: one space-y-4
// wrapper, then per card an h4 heading and a div whose data-task-field is priority, goal,
// repository, steps or expected_outcome, in the order rule 8 fixes. Rule 9 pins only the
// repository attribute in words; the other four attributes appear only in the example. Rule 14
// asks for a bare fragment, with no html or body element around it.
const std::string_view HTML_TASK_RULES = R"TXT(CRITICAL RULES FOR TASKS:
1. ONE HYPOTHESIS = EXACTLY ONE TASK CARD. Every hypothesis id carries exactly one task card. Each further search (another place, another repository, a fallback, a FAN angle) becomes a new hypothesis with the next free id. Write as many hypotheses as the investigation needs.
2. ONE TASK = ONE SEARCH. One record set, one locality, one repository per card. A goal that joins places or repositories with "and" is rejected. A search across several places or repositories becomes one hypothesis per place and repository, ordered most promising, cheapest and most accessible first.
   DON'T-DEAD-END: when the same record may be held by several repositories, follow the primary-repository hypothesis with at least one alternate-repository hypothesis under its own id. The steps never leave the card's repository.
3. Take links only from the "Verified Database URLs" reference table, or use a well-known site's home or search page. Never guess a FamilySearch collection number ("/search/collection/NNNNNNN"), an Ancestry database number or any other numeric deep link.
4. The last step says what a null result means and names the follow-on hypothesis or alternate repository, by its HYP id where possible.
5. Write every repository and record-type name out in full, expanding any abbreviation at its first use, as in "Library and Archives Canada (LAC)" or "General Register Office (GRO)". No bare acronyms.
6. No tables. Stack the cards vertically inside one <div class="space-y-4">.
7. Each card is <section class="rounded-xl border border-slate-700/70 bg-slate-950/60 p-5 space-y-4">...</section>.
8. Inside a card the fields come in this exact order: Priority, Goal, Repository/Location, Steps, Expected Outcome. Label each with a heading such as <h4 class="text-xs font-bold uppercase tracking-[0.16em] text-slate-400">Goal</h4>.
9. The wrapper of the Repository/Location field carries the attribute data-task-field="repository" exactly.
10. The priority value is <span class="text-rose-400 font-bold">High</span>, <span class="text-amber-400 font-bold">Medium</span> or <span class="text-emerald-400 font-bold">Low</span>.
11. Links are <a> elements with target="_blank" and class="text-indigo-400 hover:text-indigo-300 underline font-semibold transition-colors duration-200", and their text is the repository or site name only, because the display identifies the destination by it. The Repository/Location field holds at least one such link whenever any online repository exists; otherwise it says "No direct web link available."
12. The Goal names the record, the people, the place and the years. If it names a repository at all, it is the same one as in the Repository/Location field and the steps.
13. Steps are an <ol class="list-decimal ml-5 space-y-1"> of <li> steps, all inside the one repository. The Expected Outcome states the exact evidence sought.
14. Output only the raw HTML, without <html> or <body> elements.
Example of one card:
<div class="space-y-4">
<section class="rounded-xl border border-slate-700/70 bg-slate-950/60 p-5 space-y-4">
<h4 class="text-xs font-bold uppercase tracking-[0.16em] text-slate-400">Priority</h4>
<div data-task-field="priority"><span class="text-rose-400 font-bold">High</span></div>
<h4 class="text-xs font-bold uppercase tracking-[0.16em] text-slate-400">Goal</h4>
<div data-task-field="goal">Find Ole Hansen, born about 1841, in the 1865 census of Drammen, Norway, to name his parents.</div>
<h4 class="text-xs font-bold uppercase tracking-[0.16em] text-slate-400">Repository/Location</h4>
<div data-task-field="repository"><a href="https://www.digitalarkivet.no/" target="_blank" class="text-indigo-400 hover:text-indigo-300 underline font-semibold transition-colors duration-200">Digitalarkivet</a></div>
<h4 class="text-xs font-bold uppercase tracking-[0.16em] text-slate-400">Steps</h4>
<div data-task-field="steps"><ol class="list-decimal ml-5 space-y-1"><li>Open the census search.</li><li>Enter Ole Hansen, born 1841 plus or minus 3 years, and limit the search to Drammen.</li><li>A null result rules out Drammen in 1865; continue with HYP-004.</li></ol></div>
<h4 class="text-xs font-bold uppercase tracking-[0.16em] text-slate-400">Expected Outcome</h4>
<div data-task-field="expected_outcome">A household listing naming Ole's parents and his birthplace.</div>
</section>
</div>)TXT";

}  // namespace prompts
