// The general tab's report section: the verbose switch and the way to the report.
import { t } from '../i18n/locale';
import { SectionTitle, SetRow, Switch } from '../widgets/controls';
import { register_section, type PanelContext } from '../settings/registry';
import { verbose_hint } from './ReportDialog';
import { DiagLogStore, set_debug_log } from './verbose';

function ReportSection(ctx: PanelContext) {
  return (
    <>
      <SectionTitle k="sec.report" />
      <SetRow label={t('report.verbose')} hint={verbose_hint()} id="verbose">
        <Switch on={DiagLogStore.on.value} label={t('report.verbose')} onToggle={(on) => void set_debug_log(on)} />
      </SetRow>
      <SetRow label={t('report.title')} hint={t('report.foot')} id="report">
        <button class="btn report-open" onClick={() => ctx.props.onReport?.()}>
          {t('report.open')}
        </button>
      </SetRow>
    </>
  );
}

register_section({ tab: 'general', id: 'report', order: 90, Component: ReportSection });
