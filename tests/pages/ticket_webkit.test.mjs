// The ticket page in WebKitGTK, the engine of the Linux application: the same layout and raster
// cases as in Chromium, run in the application's own page.
import { describe } from "node:test";
import { layoutSuite, rasterSuite } from "./ticket_cases.mjs";
import { webkitTicketPage } from "./webkit_ticket.mjs";

describe("the ticket page in WebKitGTK", () => {
  const page = webkitTicketPage();
  describe("layout", () => layoutSuite(page.engine));
  describe("raster", () => rasterSuite(page.engine));
  page.policyTest();
});
