// Build settings of the about page. The home page must stay on the native
// link allow-list; the sponsorship page itself is opened by the native side.
import sponsorBadgeUrl from "../../assets/sponsor-badge.svg";

export const HOME_PAGE_URL: string = import.meta.env.VITE_QM_HOME_PAGE ?? "https://quillmere.app/";

export const SPONSOR_SERVICE = "GitHub Sponsors";
export const SPONSOR_DESCRIPTION = "如果 Quillmere 帮到了你，欢迎在 GitHub Sponsors 上支持它的后续开发。";
/** Shipped in the bundle: the page loads no remote picture. */
export const SPONSOR_BADGE_URL: string = sponsorBadgeUrl;
