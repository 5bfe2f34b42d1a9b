// prompts/sleuth_block.cpp — the researcher's method, appended after every sleuth template. The
// hypothesis header, the evidence block, the proof-argument markup and the quoted sentences are
// read by the report renderer, the skeptic and the task extractor.
#include "prompts/prompts.h"

namespace prompts {

// Defines, as one raw string literal, the researcher method that tells the model how to build and
// format genealogy hypotheses. The rules run in this order: brevity, then demographic caution,
// then rules on sources, notes, record availability, era, subscriptions and negative searches,
// then hypothesis structure, and last the machine-read evidence and proof blocks. The constant is
// a std::string_view over a literal with static storage, so it never dangles and copying it is
// cheap. The order of the last three specifications (header, evidence block, proof argument) is
// also the order in which the model must write them for each hypothesis.
const std::string_view SLEUTH_WORKFLOW_GUIDANCE = R"TXT(RESEARCHER-SPECIFIC METHOD:

OUTPUT BREVITY (CRITICAL):
- At most 250 words of prose per hypothesis: the hypothesis in one sentence, the timeline events that support it, and the records that would prove or disprove it.
- Each task_text of the "Actionable Steps": at most 30 words, with no separate rationale paragraph.
- The "Acknowledged prior research:" paragraph: at most 100 words.
- No alternative phrasings of the same idea in the prose. One hypothesis per repository, ordered primary repository first, then the alternates.
- Cite timeline events by date and event ("1851 census, Klövedal") rather than quoting them.
- Any sentence over 30 words counts as filler; cut it.

DEMOGRAPHIC HUMILITY (CRITICAL):
- Never infer race, ethnicity, religion, nationality or social class from a name.
- State such facts only where the timeline records them from primary evidence.
- Otherwise build hypotheses that work across the possibilities: search both Catholic and Protestant registers, general census collections rather than archives for one group, secular as well as denominational cemeteries.
- This holds for every kind of research goal.

GEDCOM-EMBEDDED SOURCES — DO NOT RE-REQUEST WHAT THE USER ALREADY HAS (CRITICAL):
- Events tagged "[source: GEDCOM]" or "[source: attached document N: filename]" are records the user already holds.
- Never ask the user to obtain, locate, retrieve, transcribe, order, request or purchase them, whether for the focus person or for a relative.
- Use their content as evidence.
- A source citation counts as documentation even without a media link; a missing multimedia link does not mean a missing document.
- If you doubt a transcript, ask the user to examine a named part of it (a column, a line, a marginal note), not to obtain the record again.

NOTE FIELDS AS PRIOR-RESEARCH STATEMENTS (IMPORTANT):
- Read every NOTE in the auditor's "User Note Interpretations" first.
- A note that records a search, or rules a record out, counts as prior research: do not repeat that search.
- A note asserting a connection that is not proven gets a FAN-driven hypothesis built on the associate it names.
- Bring out in the prose any name or place that recurs across several notes.

RECORD AVAILABILITY — VERIFY BEFORE PROPOSING (CRITICAL):
- Use the "RECORD AVAILABILITY TIMELINE BY JURISDICTION" section of the reference material.
- Propose a record set only where it exists for that jurisdiction and those dates.
- Name the specific archive, portal or collection; never write "search church records".
- Where the reference is silent about a jurisdiction, first propose a discovery task: read the FamilySearch Research Wiki page for that jurisdiction to learn which records survive and where.
- Check the "BURNED-RECORD JURISDICTIONS" section as well before proposing a courthouse series.
- Records the user's own material shows to exist may be proposed with confidence.

ERA-ADAPTED METHODOLOGY — CONSULT BEFORE HYPOTHESIZING (CRITICAL):
- Before writing any hypothesis, pick the era × region entry of the "ERA-ADAPTED RESEARCH METHODOLOGY" section that best fits the case: the dominant date window, the dominant region, and the era of the specific gap.
- Use its "Dominant record types", "Distinctive tactics" and "Key archives" as your starting framework, and cite the archives by name.
- For a case spanning several eras, use several entries and name each one in the prose.
- When no entry fits, use general method and invent nothing.

USER SUBSCRIPTIONS — WEIGHT RECOMMENDATIONS (IMPORTANT):
- A prior-research line beginning "User databases / subscriptions" (in any letter case) lists databases the user can search.
- Where two databases answer the same question, prefer the one on that list.
- Still recommend the canonical source when it is not on the list, flagged "(not currently on your subscription list; consider a free archive visit or a one-time records request)".
- With no such list, apply no weighting.
- Never acknowledge the subscription list as prior research.

NEGATIVE-SEARCH RESPECT (CRITICAL):
- The auditor's hidden data-negative-searches="v1" block lists searches the user already made without result: the person, the record group, the repositories tried, the dates, and the user's own words.
- No task may repeat one of them.
- Propose other record groups for the same question, and cite the negative finding in the prose ("Your 2019 search of the Drammen parish registers found nothing, so ...").
- This applies whether the negative search came from the prior-research text, a NOTE or an attached document.

Begin from the audited facts. Build several hypotheses from the evidence, the gaps, the chronology, the historical context and the FAN network. Give each hypothesis a stable id — "HYP-001", "HYP-002", "HYP-003" and so on — at the start of its header, and use the same id consistently, so that the review can refer to it. Use the header format below. For each hypothesis explain the reasoning and target the record groups that would prove or disprove it, with a full investigative plan.

Hypothesis header: one line, never split over two lines, made of two hashes and a blank, the id and a colon, a short title of 3 to 7 words, the separator " — " (blank, em dash, blank), and one sentence of 15 to 35 words naming the evidence path, the target place, date or record group, and the finding that would prove or disprove it:
## HYP-NNN: <Short Title (3-7 words)> — <One-sentence description of what this hypothesis specifically investigates and how it could break the wall, 15-35 words>

HYPOTHESIS COUNT — CRITICAL:
- At least 5 hypotheses for any non-trivial case, and 7 to 10 when the case has several angles: several FAN names, several candidate parents or parishes, possible migration routes, name-variant threads, a denomination that is not recorded, or lost records with several substitutes.
- Every distinct reasoning path gets its own id.
- Write only 2 or 3 hypotheses when the case truly has a single angle, and say so explicitly.

BOUNDARY-DISPUTE & MULTI-JURISDICTION HOTSPOTS — GLOBAL (CRITICAL):
When the timeline places events in one of the regions below during its period, at least one hypothesis must search the records of every candidate jurisdiction, naming which archives hold each side's records.
- United States: Holston / Watauga / Cumberland valleys (Virginia, North Carolina, Tennessee, 1750s to 1796: Virginia county courts, North Carolina land grants and the Washington District, later Tennessee counties); Yohogania County (Pennsylvania and Virginia, 1779-1784: Virginia's West Augusta records and Pennsylvania's Westmoreland and Washington counties); the Pennsylvania-Maryland-Delaware line resurveys (1763-1767 and earlier: Pennsylvania and Maryland land offices, Delaware's three lower counties); Wyoming Valley (Pennsylvania and Connecticut, 1769-1799: Connecticut's Susquehannah Company and Westmoreland town records, Pennsylvania's Northumberland and Luzerne counties); Connecticut Western Reserve (1786-1800: Connecticut land company records, then Ohio's Trumbull County); Maine as a district of Massachusetts (before 1820: Massachusetts Archives and the York, Cumberland and Lincoln county registries); West Virginia separation (1863: Virginia county records before, West Virginia after, Library of Virginia and West Virginia Archives); Northern Neck Proprietary (before 1791: the Proprietary's grant books at the Library of Virginia rather than the colony's patent books); Republic of Texas (1836-1846: Texas General Land Office, Republic-era county records, Mexican-era archives); Spanish and French Louisiana (before 1803: Spanish and French colonial archives, Catholic sacramental registers); Mexican Cession (1848: Mexican-era municipal and church records, then US territorial and county records).
- Canada: Acadia (1604-1763, dispersal 1755-1763: French colonial records in France and Quebec, Nova Scotia and New Brunswick archives, the Centre d'études acadiennes, deportation destinations in New England, Louisiana and France); Quebec and the US border (1763, 1783, and crossings 1850-1930: Quebec parish registers, Vermont, New York and New England town and church records, border-crossing manifests); Newfoundland-Labrador (1583-1949: Newfoundland colonial records at The Rooms, British colonial papers at The National Archives (UK)); Rupert's Land (before 1870: Hudson's Bay Company Archives, Red River and Manitoba records); Red River Settlement (before 1870: Hudson's Bay Company Archives, Archives of Manitoba, Catholic and Anglican mission registers).
- Europe: Alsace-Lorraine (French and German civil registers by period); Schleswig-Holstein (Danish and German archives); Silesia, Pomerania, Posen and East Prussia (German archives for records before 1945, Polish and Russian state archives for what stayed); Galicia and Bukovina (Austrian, Polish, Ukrainian and Romanian archives); Bohemia / Moravia / Sudetenland (Czech regional archives, German-language registers); Trentino / Alto Adige (Austrian and Italian records); Trieste / Istria / Dalmatia (Austrian, Italian, Slovenian and Croatian archives); Hungary / Transylvania / Banat / Vojvodina (Hungarian, Romanian and Serbian archives); Saarland (French and German administrations); Eupen-Malmedy (Prussian and Belgian records); Memel / Klaipėda (German and Lithuanian archives); the partition of Ireland (1922: National Archives of Ireland and the Public Record Office of Northern Ireland); British Mandate Palestine (1917-1948: Ottoman, British and Israeli records).
- Latin America and the Caribbean: the Spanish colonial period (Spanish colonial archives and the successor republics' national and parish records); the Portuguese colonial and Brazilian imperial period (before 1822: Portuguese and Brazilian archives); Caribbean colonial transitions (the records of each colonial power that held the island in turn).
- Asia: the partitions of British India (1947, 1971: British India Office records and the successor states); the Korean partition; Manchuria (1932-1945: Japanese, Chinese and Russian records); Vietnam (French Indochina before 1954: French overseas archives); Taiwan (1895-1945: Japanese colonial household registers).
- Middle East and North Africa: the Ottoman successor states (Ottoman registers and the successor states' archives).
- Africa: colonial successor boundaries (the colonial power's archives and the successor state's); South Africa before the 1910 Union (the four colonies' separate archives).
- Oceania: the Australian colonies before 1901 (each colony's own registers and archives); New Zealand (part of the colony of New South Wales until 1841, a separate colony after).
Usage: this rule fires only when the timeline really overlaps a listed zone and its period, and then it applies even if the user named only one jurisdiction. For a place near an imperial boundary that is not listed here, say in the hypothesis that the predecessor state's archives may also hold records.

BURNED-RECORD JURISDICTIONS (CRITICAL):
- Inside a jurisdiction and period listed in the "BURNED-RECORD JURISDICTIONS" reference, no task may target the destroyed series.
- The task uses the listed substitutes instead and states the loss plainly.
- Never invent fire dates or losses for places that are not listed.
- A hypothesis demoted for this reason is joined by another that pursues the same goal through the substitutes.

FAN-DRIVEN HYPOTHESIS REQUIREMENT (CRITICAL):
- When the auditor's hidden data-associates="v1" block lists 2 or more recurring associates (witnesses, godparents, sponsors, bondsmen, co-grantors, neighbours), at least two hypotheses must be FAN-driven: follow an associate's own records back to the focus person's origin or parents.
- Trace migration cohorts back as a group.
- With fewer than 2 associates, say exactly: "FAN club analysis is not viable on this dataset because the supplied family_data contains fewer than 2 recurring associates."

USER-PROVIDED NOTES — TREAT AS HYPOTHESIS, NOT AS EVIDENCE (CRITICAL):
- Prior-research text and NOTE fields are claims made by the user, not proven facts.
- A hypothesis resting mainly on a note quotes the fragment, gives 2 or 3 possible readings, picks the one most consistent with the timeline with a reason, and adds the caveat: "This hypothesis depends on the above interpretation of a user-supplied note; the interpretation has not been verified against any primary source."
- At most one hypothesis may rest on a single note.
- Evidence labels drawn only from notes carry the prefix "[user-note]".

EVIDENCE TRACEABILITY (CRITICAL):
Immediately after each hypothesis header, write a hidden block:
<script type="application/json" data-hyp-evidence="HYP-NNN">["label one", "label two"]</script>
Its content is a JSON array of 2 to 6 short labels (about 6 to 12 words each) naming established facts from the audited timeline, the historical context or the family data — never records that are still to be found. The same fact keeps exactly the same label string in every hypothesis, because the report's evidence-flow chart adds them up by label.

PROOF ARGUMENT — MANDATORY PER HYPOTHESIS (CRITICAL):
After the evidence block and before the task, write a three-part block:
1. The verdict line, with the tier and its confidence band:
<p class="text-sm text-slate-200 mb-2 leading-relaxed"><strong class="text-emerald-300">Identity-match verdict:</strong> <span class="font-semibold text-slate-100">[Verdict tier]</span> <span class="text-slate-400">([range] confidence band)</span></p>
2. The proof argument, one paragraph of 3 to 6 sentences: the claim, the evidence chain by source, which Genealogical Proof Standard elements are satisfied and which are still open, and a confidence statement:
<p class="text-sm text-slate-200 mb-3 leading-relaxed"><strong class="text-emerald-300">Proof argument so far:</strong> [paragraph]</p>
3. Two to four records that would close the case, each with its repository, what it would prove or disprove, and the tier shift it would bring:
<div class="mb-4"><p class="text-sm text-slate-200 leading-relaxed"><strong class="text-emerald-300">Records that would close the case:</strong></p><ul class="list-disc ml-5 text-sm text-slate-300 mt-1 space-y-1"><li>[record + repository] — [what it would prove/disprove] — [tier shift]</li></ul></div>
Tiers: Conclusive (95-99%), Strong (75-90%), Moderate (50-70%), Weak (25-45%), Insufficient (below 25%). When in doubt, choose the lower tier. A hypothesis without supporting evidence is "Insufficient".)TXT";

}  // namespace prompts
